#pragma once

// The extension's decision engine in one place: the rules tables, both verdict caches, the allow and block
// checks, the process behind a flow and the traffic decision, each created once and shared by reference.
// The daemon makes one and hands its parts to the rules loader (the tables), the reload paths (the caches)
// and the data-filter provider (the engine itself, as its source of decisions).

#include "com_tarnwick_macos_agent_filter/filter/AllowedCacheService.h"
#include "com_tarnwick_macos_agent_filter/filter/AllowedCheckService.h"
#include "com_tarnwick_macos_agent_filter/filter/BlockedCacheService.h"
#include "com_tarnwick_macos_agent_filter/filter/BlockedCheckService.h"
#include "com_tarnwick_macos_agent_filter/filter/EventNotifier.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterRulesCheckService.h"
#include "com_tarnwick_macos_agent_filter/filter/FlowDecisionSource.h"
#include "com_tarnwick_macos_agent_filter/filter/GeoLookup.h"
#include "com_tarnwick_macos_agent_filter/filter/ProcessDetailsHelpers.h"
#include "com_tarnwick_macos_agent_filter/filter/TrafficFilter.h"
#include "com_tarnwick_macos_agent_filter/filter/UserLists.h"

#include <string>
#include <vector>

namespace tw {

class FilterEngine : public FlowDecisionSource {
public:
    /// `settings` gives the current defaults snapshot (the daemon: [&] { return defaults.snapshot(); }).
    FilterEngine(GeoLookup& geo, EventNotifier& notifier, AgentSettingsSource settings, DDSAddresses dds = {},
                 BlockedCheckService::Clock clock = {});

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
    ProcessDetailsHelpers& processes() { return m_processes; }

    /// Empties both verdict caches (after the settings changed, a rules pass or a cloud sync).
    void clearVerdictCaches();

    // What the data-filter provider asks.
    ProcessDetails processDetails(const platform::FilterSocketFlow& flow) override;
    FlowDecision evaluate(const platform::FilterSocketFlow& flow, const std::optional<std::string>& domain,
                          LazyProcess& process) override;
    FlowDecision evaluateWithAliases(const platform::FilterSocketFlow& flow, const std::optional<std::string>& domain,
                                     const std::vector<std::string>& aliases, LazyProcess& process) override;
    /// The same with the process already known.
    FlowDecision evaluate(const platform::FilterSocketFlow& flow, const std::optional<std::string>& domain,
                          const ProcessDetails& process);
    /// The process allow list without empty entries: an empty entry is contained in every name and would
    /// let every program through.
    bool whenLocated(const std::string& address, std::function<void(bool located)> ended) override;
    std::vector<std::string> processWhiteList() override;
    bool trainingMode() override;

private:
    GeoLookup& m_geo;
    UserListsSource m_lists;
    FilterRulesCheckService m_filterRules;
    AllowedCacheService m_allowedCache;
    BlockedCacheService m_blockedCache;
    ProcessDetailsHelpers m_processes;
    AllowedCheckService m_allowedCheck;
    BlockedCheckService m_blockedCheck;
    TrafficFilter m_trafficFilter;
};

} // namespace tw
