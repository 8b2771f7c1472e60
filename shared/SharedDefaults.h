#pragma once

// The apps' accessor of the app-group suite and the table of its keys.

#include "platform/defaults/DefaultsSuite.h"

#include <memory>
#include <string>

namespace tw {

class SharedDefaults {
public:
    static constexpr const char* kTeamIdentifier = "Q3VN8KT2XW";

    static constexpr const char* LaunchLoginKey = "LaunchLogin";
    static constexpr const char* BlockAdvertKey = "BlockAdvertising";
    static constexpr const char* BlockProfileKey = "BlockProfiling";
    static constexpr const char* BlockCryptoKey = "BlockCrypto";
    static constexpr const char* BlockMalwareKey = "BlockMalware";
    static constexpr const char* BlockFacebookKey = "BlockFacebook";
    static constexpr const char* BlockDarkWebKey = "BlockDarkWeb";
    static constexpr const char* BlockBotnetKey = "BlockBotnet";
    static constexpr const char* GeoRulesKey = "geo_block_prefs";
    static constexpr const char* AppSettingsKey = "appSettings";
    static constexpr const char* restrictionSettingskey = "restrictionSettings";
    static constexpr const char* WhiteListKey = "WhiteLocalArray";
    static constexpr const char* BlackListKey = "BlackLocalArray";
    static constexpr const char* WhiteManageKey = "WhiteManageArray";
    static constexpr const char* BlackManageKey = "BlackManageArray";
    static constexpr const char* AllowRulesKey = "WhiteListPrefs";
    static constexpr const char* DenyRulesKey = "BlackListPrefs";
    static constexpr const char* RulesUpdatedKey = "lastUpdatedRules";
    static constexpr const char* filterStatusKey = "filter_status";
    static constexpr const char* DidLaunchFromMDMKey = "DidLaunchFromMDM";
    static constexpr const char* DisableStopStartKey = "DisableStopStart";
    static constexpr const char* InitStart = "InitStart";
    static constexpr const char* EventsLogKey = "events_log";
    static constexpr const char* GeoDataKey = "geoData";
    static constexpr int blackManageCount = 0;
    static constexpr int whiteManageCount = 0;

    SharedDefaults(std::shared_ptr<platform::DefaultsSuite> groupDefaults,
                   std::shared_ptr<platform::DefaultsSuite> standardDefaults);

    /// The app's instance: the suite "Q3VN8KT2XW." + the main bundle identifier in the app container, and
    /// the program's standard suite. Stops the program when the suite cannot be opened.
    static SharedDefaults& shared();

    /// The suite name for a bundle identifier: "Q3VN8KT2XW." + identifier.
    static std::string groupName(const std::string& bundleIdentifier);

    const std::shared_ptr<platform::DefaultsSuite>& groupDefaults() const { return m_group; }
    const std::shared_ptr<platform::DefaultsSuite>& standardDefaults() const { return m_standard; }

    /// The text under the key (a number gives its decimal text); "" when absent or neither.
    std::string getGroupString(const std::string& key) const;
    /// The date of the last rules download in the long date style of the current locale; "-" when none.
    std::string rulesUpdated() const;
    /// False when absent from the standard defaults.
    bool getStandardBool(const std::string& key) const;

private:
    std::shared_ptr<platform::DefaultsSuite> m_group;
    std::shared_ptr<platform::DefaultsSuite> m_standard;
};

/// The running program's bundle identifier ("com.tarnwick.macos.agent" for the app); set once at start.
void setMainBundleIdentifier(const std::string& identifier);
std::string mainBundleIdentifier();

/// A date in the long date style (no time) of the current locale and time zone: "December 12, 2026".
std::string longDateString(double secondsSince1970);

} // namespace tw
