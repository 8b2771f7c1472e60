#pragma once

// A fresh app-group suite in a temporary directory for each test, with a way to make its writes fail.

#include "Tarnwick/common/SuiteWriter.h"
#include "platform/defaults/DefaultsSuite.h"
#include "shared/SharedDefaults.h"
#include "tests/support/TempDir.h"

#include <QStringList>
#include <QTest>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tw::test {

struct SuiteFixture {
    // The stores log through the app's logger, which is named after the app's bundle identifier.
    SuiteFixture() { setMainBundleIdentifier("com.tarnwick.macos.agent"); }
    // The writes still queued are made before the directory goes.
    ~SuiteFixture() { (void)settle(); }

    /// Waits until the stores' queued writes are made and answered on the main thread: what they publish once
    /// stored has then been published.
    [[nodiscard]] static bool settle() {
        return QTest::qWaitFor([] { return app::SuiteWriter::shared().settled(); }, 10000);
    }

    TempDir dir{"tw-stores"};
    std::shared_ptr<platform::DefaultsSuite> suite = platform::DefaultsSuite::openFile(dir.path() / "group.json");

    /// From now on every write of the suite fails (as on a full disk): its lock cannot be taken, even by root.
    /// The writes queued before are made first.
    void breakWrites() const {
        (void)settle();
        std::filesystem::remove(lockPath());
        std::filesystem::create_directory(lockPath());
    }
    void mendWrites() const { std::filesystem::remove(lockPath()); }

    std::optional<std::string> text(const std::string& key) const { return suite->string(key); }
    void put(const std::string& key, const std::string& value) const { suite->set(key, value); }

private:
    std::filesystem::path lockPath() const { return suite->path().string() + ".lock"; }
};

/// A stored rule list as sorted "managed:type:domain:title" lines ("L" or "M" for managed); one line
/// "<absent>" or "<unreadable>" otherwise.
inline QStringList storedRuleRows(const platform::DefaultsSuite& suite, const std::string& key) {
    auto text = suite.string(key);
    if (!text) return {"<absent>"};
    auto rows = nlohmann::json::parse(*text, nullptr, false);
    if (!rows.is_array()) return {"<unreadable>"};
    QStringList out;
    for (const auto& row : rows) {
        out << QString::fromStdString((row.at("managed").get<bool>() ? "M:" : "L:") +
                                      row.at("type").get<std::string>() + ":" + row.at("domain").get<std::string>() +
                                      ":" + row.at("title").get<std::string>());
    }
    out.sort();
    return out;
}

} // namespace tw::test
