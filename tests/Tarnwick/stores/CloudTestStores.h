#pragma once

// The five stores that the console client feeds, over one suite in a temporary directory, seeded as a user
// left it.

#include "Tarnwick/common/SuiteWriter.h"
#include "Tarnwick/stores/AllowRules.h"
#include "Tarnwick/stores/AppSettings.h"
#include "Tarnwick/stores/CloudSettings.h"
#include "Tarnwick/stores/DenyRules.h"
#include "Tarnwick/stores/GeoRules.h"
#include "Tarnwick/stores/RestrictionSettings.h"
#include "platform/defaults/DefaultsSuite.h"
#include "tests/support/TempDir.h"

#include <QTest>

#include <memory>

namespace tw::test {

/// A suite as a user left it: an entry of the user's and an old console entry on each list, a blocked
/// country, restrictions in force and a feature switched off.
inline void seed(platform::DefaultsSuite& suite) {
    suite.set("WhiteListPrefs", R"([{"domain":"local.example","type":"domain","managed":false,"title":"Mine"},
        {"domain":"old-managed.example","type":"domain","managed":true,"title":"Gone"}])");
    suite.set("BlackListPrefs", R"([{"domain":"mine-denied.example","type":"domain","managed":false,"title":""},
        {"domain":"old-denied.example","type":"domain","managed":true,"title":""}])");
    suite.set("geo_block_prefs", R"([{"code":"ir","country":"Iran","managed":false},
        {"code":"cu","country":"Cuba","managed":true}])");
    suite.set("restrictionSettings", R"({"training":false,"geographyLock":false,"allowLock":true,"denyLock":false})");
}

/// The five stores over one suite.
struct CloudTestStores {
    std::unique_ptr<TempDir> dir = std::make_unique<TempDir>("tw-cloud-app");
    std::shared_ptr<platform::DefaultsSuite> suite;
    std::unique_ptr<app::DenyRules> deny;
    std::unique_ptr<app::AllowRules> allow;
    std::unique_ptr<app::GeoRules> geo;
    std::unique_ptr<app::AppSettings> settings;
    std::unique_ptr<app::RestrictionSettings> restrictions;

    CloudTestStores() {
        suite = platform::DefaultsSuite::openFile(dir->path() / "group.json");
        seed(*suite);
        deny = std::make_unique<app::DenyRules>(suite);
        allow = std::make_unique<app::AllowRules>(suite, *deny);
        geo = std::make_unique<app::GeoRules>(suite);
        settings = std::make_unique<app::AppSettings>(suite);
        restrictions = std::make_unique<app::RestrictionSettings>(suite);
    }
    // The writes still queued are made before the directory goes.
    ~CloudTestStores() { (void)settle(); }

    /// Waits until the stores' queued writes are made and answered on the main thread.
    [[nodiscard]] static bool settle() {
        return QTest::qWaitFor([] { return app::SuiteWriter::shared().settled(); }, 10000);
    }
    app::CloudSettings::Stores refs() { return {*allow, *deny, *geo, *settings, *restrictions}; }
    /// The suite as the extension would read it once the stores' writes are made.
    platform::PropertyDictionary stored() const {
        (void)settle();
        return suite->dictionaryRepresentation();
    }
};

} // namespace tw::test
