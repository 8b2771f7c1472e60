#pragma once

// The extension's copy of the blocked countries: one GeoRule per lower-case ISO code, tagged local (chosen
// on the machine, or one of the default blocks) or managed (pushed by the console), stored as a JSON array
// of {"code", "country", "managed"} under "geo_block_prefs" in the app-group suite, the key the app edits.
// The geofence itself reads the codes from the settings snapshot; this object rebuilds the list from the
// suite, merges the console's countries into it and writes it back.

#include "platform/defaults/DefaultsSuite.h"
#include "shared/GeoRule.h"

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

class AgentGeoRules {
public:
    static constexpr const char* sharedDefaultName = "geo_block_prefs";
    /// Blocked when the stored list is the empty text (a fresh installation).
    static constexpr std::array<std::string_view, 5> kDefaultGeoBlocks{"cn", "ir", "kp", "ru", "ua"};

    /// Works on `suite` (none: nothing is read or written) and loads the stored list.
    explicit AgentGeoRules(std::shared_ptr<platform::DefaultsSuite> suite);

    /// The process's instance: the one installed, else one over the suite of AgentDefaults::shared().
    static std::shared_ptr<AgentGeoRules> shared();
    static void installShared(std::shared_ptr<AgentGeoRules> rules);

    /// Rebuilds the list from the stored value: the empty text gives the default blocks (and stores them);
    /// otherwise every well-formed row, a later row replacing an earlier one unless that one is local.
    void loadGeoRules();
    /// Makes the managed entries exactly the console's codes, except codes already blocked locally, which
    /// stay local; then stores the list (also when it is empty).
    void applyCloudRegions(const std::vector<std::string>& codes);
    /// Stores the list; an empty list is stored as "[]".
    void save();

    /// The stored rows: a JSON array of objects, or nothing (logged).
    std::optional<nlohmann::json> readStoredList() const;
    /// The stored text under sharedDefaultName.
    std::optional<std::string> storedString() const;

    /// A copy of the current list, by lower-case code.
    std::map<std::string, GeoRule> items() const;

private:
    using Items = std::map<std::string, GeoRule>;
    static void insert(Items& items, GeoRule rule);
    static std::optional<GeoRule> buildRule(std::string_view code, RuleSource source);
    void saveLocked(const Items& items);

    std::shared_ptr<platform::DefaultsSuite> m_suite;
    // Held across each whole operation: the app's pushes (IPC thread) and the console sync (cloud task)
    // change the list at the same time.
    mutable std::mutex m_mutex;
    Items m_items;
};

} // namespace tw
