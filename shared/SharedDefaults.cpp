/*
 * Gives the program one shared accessor over two defaults suites, the app group's and its own,
 * with fixed fallbacks for values that are absent. The bundle identifier has to be set before the
 * first call of shared(), which derives both suite names from it and keeps the result for the life
 * of the process.
 */
#include "shared/SharedDefaults.h"

#include "platform/oslog/OSLog.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <mutex>

namespace tw {
namespace {

// Guards the identifier below; the getter returns a copy made under the lock, so callers hold no
// reference into it.
std::mutex g_mutex;
std::string g_bundleIdentifier;

} // namespace

void setMainBundleIdentifier(const std::string& identifier) {
    std::lock_guard lock(g_mutex);
    g_bundleIdentifier = identifier;
}

std::string mainBundleIdentifier() {
    std::lock_guard lock(g_mutex);
    return g_bundleIdentifier;
}

std::string longDateString(double secondsSince1970) {
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateInstance(icu::DateFormat::kLong, icu::Locale::getDefault()));
    if (!format) return "-";
    icu::UnicodeString text;
    // ICU counts dates in milliseconds since 1970, hence the factor of 1000.
    format->format(secondsSince1970 * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

SharedDefaults::SharedDefaults(std::shared_ptr<platform::DefaultsSuite> groupDefaults,
                               std::shared_ptr<platform::DefaultsSuite> standardDefaults)
    : m_group(std::move(groupDefaults)), m_standard(std::move(standardDefaults)) {}

std::string SharedDefaults::groupName(const std::string& bundleIdentifier) {
    return std::string(kTeamIdentifier) + "." + bundleIdentifier;
}

SharedDefaults& SharedDefaults::shared() {
    // Built once, on the first call, even when several threads arrive together. The object is
    // never deleted, so it stays usable while static objects are destroyed at exit. An identifier
    // set later has no effect here.
    static SharedDefaults* instance = [] {
        std::string identifier = mainBundleIdentifier();
        if (identifier.empty()) {
            oslog::defaultLog().fault("SharedDefaults.cpp: the program has no bundle identifier");
            std::abort();
        }
        std::string group = groupName(identifier);
        auto suite = platform::DefaultsSuite::open(group, group, platform::ContainerRole::app);
        // The program's own suite goes by the bare identifier but is opened with the same group
        // and container role as the group suite.
        auto standard = platform::DefaultsSuite::open(identifier, group, platform::ContainerRole::app);
        if (!suite || !standard) {
            oslog::defaultLog().fault("SharedDefaults.cpp: cannot open the defaults suite %{public}s", group);
            std::abort();
        }
        return new SharedDefaults(std::move(suite), std::move(standard));
    }();
    return *instance;
}

// An absent key, an unconvertible value and a stored empty text all give "", so callers cannot
// tell them apart.
std::string SharedDefaults::getGroupString(const std::string& key) const {
    if (!m_group) return "";
    return m_group->string(key).value_or("");
}

std::string SharedDefaults::rulesUpdated() const {
    if (!m_group) return "-";
    auto date = m_group->date(RulesUpdatedKey);
    if (!date) return "-";
    return longDateString(date->secondsSince1970);
}

bool SharedDefaults::getStandardBool(const std::string& key) const {
    if (!m_standard) return false;
    return m_standard->boolean(key).value_or(false);
}

} // namespace tw
