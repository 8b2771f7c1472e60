#pragma once

// The extension's read-only view of its defaults suite: the user's lists, the blocked countries, the
// feature switches and the restrictions, published as one immutable snapshot so that a flow never sees a
// new allow list beside an old deny list.

#include "platform/defaults/DefaultsSuite.h"
#include "shared/Restrictions.h"
#include "shared/ThreatType.h"

#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw {

struct AgentDefaultsSnapshot {
    std::vector<std::string> domainWhiteList;
    std::vector<std::string> wildcardDomainWhiteList;
    std::vector<std::string> processWhiteList;
    std::vector<std::string> domainBlackList;
    std::vector<std::string> wildcardDomainBlackList;
    std::vector<std::string> processBlackList;
    std::vector<std::string> BlockedCountryCodes;
    std::map<ThreatType, bool> appSettings;
    std::optional<Restrictions> restrictions;
};

class AgentDefaults {
public:
    static constexpr const char* AllowRulesKey = "WhiteListPrefs";
    static constexpr const char* DenyRulesKey = "BlackListPrefs";
    static constexpr const char* GeoRulesKey = "geo_block_prefs";
    static constexpr const char* AppSettingsKey = "appSettings";
    static constexpr const char* lastUpdatedRulesKey = "lastUpdatedRules";
    static constexpr const char* restrictionSettingskey = "restrictionSettings";
    /// The app-group suite, opened by its fixed name in the extension's container.
    static constexpr const char* kSuiteName = "Q3VN8KT2XW.com.tarnwick.macos.agent";

    /// Builds the view over a suite (none: every field stays empty) and loads it once.
    explicit AgentDefaults(std::shared_ptr<platform::DefaultsSuite> groupDefaults);

    /// The process's instance: the suite kSuiteName in the extension's container, unless one was installed.
    static AgentDefaults& shared();
    /// Installs the process's instance (the daemon at start, tests with a temporary suite).
    static void installShared(std::shared_ptr<AgentDefaults> instance);

    /// The current snapshot; hold it for the whole of one decision.
    std::shared_ptr<const AgentDefaultsSnapshot> snapshot() const {
        std::lock_guard lock(m_snapshotMutex);
        return m_snapshot;
    }

    /// Re-reads the suite and publishes a new snapshot; a field whose reading fails keeps its value.
    void loadDefaults();

    /// Stores a text under the key, or removes the key when none (blocks until written).
    void set(const std::string& key, const std::optional<std::string>& value);
    void setValue(const std::string& key, const std::optional<std::string>& value);

    const std::shared_ptr<platform::DefaultsSuite>& groupDefaults() const { return m_groupDefaults; }

private:
    std::shared_ptr<platform::DefaultsSuite> m_groupDefaults;
    // A short lock around the pointer swap (libstdc++'s atomic shared_ptr is opaque to the thread sanitizer).
    mutable std::mutex m_snapshotMutex;
    std::shared_ptr<const AgentDefaultsSnapshot> m_snapshot;
    std::mutex m_loadMutex; // one loader at a time
};

} // namespace tw
