#pragma once

// The extension's decision engine in one place: the rules tables, both verdict caches, the allow and block
// checks and the traffic decision, each created once and shared by reference. The daemon makes one and
// hands its parts to the rules loader (the tables), the reload paths (the caches) and the provider (the
// traffic decision).

#include "com_tarnwick_macos_agent_filter/filter/AllowedCacheService.h"
#include "com_tarnwick_macos_agent_filter/filter/AllowedCheckService.h"
#include "com_tarnwick_macos_agent_filter/filter/BlockedCacheService.h"
#include "com_tarnwick_macos_agent_filter/filter/BlockedCheckService.h"
#include "com_tarnwick_macos_agent_filter/filter/EventNotifier.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterRulesCheckService.h"
#include "com_tarnwick_macos_agent_filter/filter/GeoLookup.h"
#include "com_tarnwick_macos_agent_filter/filter/TrafficFilter.h"
#include "com_tarnwick_macos_agent_filter/filter/UserLists.h"

namespace tw {

class FilterEngine {
public:
    FilterEngine(GeoLookup& geo, EventNotifier& notifier, AgentSettingsSource settings, DDSAddresses dds = {},
                 BlockedCheckService::Clock clock = {})
        : m_lists(std::move(settings)),
          m_allowedCheck(m_allowedCache, m_lists),
          m_blockedCheck(m_blockedCache, m_allowedCache, m_filterRules, geo, m_lists, std::move(dds), std::move(clock)),
          m_trafficFilter(m_allowedCheck, m_blockedCheck, m_blockedCache, notifier, m_lists) {}

    FilterEngine(const FilterEngine&) = delete;
    FilterEngine& operator=(const FilterEngine&) = delete;

    /// The filters file's host lists.
    FilterRulesCheckService& filterRules() { return m_filterRules; }
    /// The allow file's address tables and the allow check.
    AllowedCheckService& allowedCheck() { return m_allowedCheck; }
    /// The blocks file's address tables and the block check.
    BlockedCheckService& blockedCheck() { return m_blockedCheck; }
    BlockedCacheService& blockedCache() { return m_blockedCache; }
    AllowedCacheService& allowedCache() { return m_allowedCache; }
    TrafficFilter& trafficFilter() { return m_trafficFilter; }

    /// Empties both verdict caches (after the settings changed, a rules pass or a cloud sync).
    void clearVerdictCaches() {
        m_allowedCache.removeAll();
        m_blockedCache.removeAll();
    }

private:
    UserListsSource m_lists;
    FilterRulesCheckService m_filterRules;
    AllowedCacheService m_allowedCache;
    BlockedCacheService m_blockedCache;
    AllowedCheckService m_allowedCheck;
    BlockedCheckService m_blockedCheck;
    TrafficFilter m_trafficFilter;
};

} // namespace tw
