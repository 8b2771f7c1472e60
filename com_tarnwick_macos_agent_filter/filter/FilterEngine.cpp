/*
 * Turns a flow into one decision for the data-filter provider. The evaluate overloads all end in
 * evaluateWithAliases, which runs the traffic filter and translates its result into the provider's
 * terms. The checks share one source of user lists and the verdict caches, so emptying the caches
 * here reaches them all.
 */
#include "com_tarnwick_macos_agent_filter/filter/FilterEngine.h"

namespace tw {

// Members are built in the order the class declares them, not the order written here: lists,
// tables, caches and process helper precede the checks that take them by reference, and the
// traffic filter comes last. Keep that order when moving declarations.
FilterEngine::FilterEngine(GeoLookup& geo, EventNotifier& notifier, AgentSettingsSource settings, DDSAddresses dds,
                           BlockedCheckService::Clock clock)
    : m_geo(geo), m_lists(std::move(settings)), m_allowedCheck(m_allowedCache, m_lists),
      m_blockedCheck(m_blockedCache, m_allowedCache, m_filterRules, geo, m_lists, std::move(dds), std::move(clock)),
      m_trafficFilter(m_allowedCheck, m_blockedCheck, m_blockedCache, notifier, m_lists, m_processes) {}

void FilterEngine::clearVerdictCaches() {
    m_allowedCache.removeAll();
    m_blockedCache.removeAll();
}

ProcessDetails FilterEngine::processDetails(const platform::FilterSocketFlow& flow) {
    return m_processes.processDetails(flow);
}

FlowDecision FilterEngine::evaluate(const platform::FilterSocketFlow& flow, const std::optional<std::string>& domain,
                                    const ProcessDetails& process) {
    LazyProcess known(process);
    return evaluate(flow, domain, known);
}

FlowDecision FilterEngine::evaluate(const platform::FilterSocketFlow& flow, const std::optional<std::string>& domain,
                                    LazyProcess& process) {
    return evaluateWithAliases(flow, domain, {}, process);
}

FlowDecision FilterEngine::evaluateWithAliases(const platform::FilterSocketFlow& flow,
                                               const std::optional<std::string>& domain,
                                               const std::vector<std::string>& aliases, LazyProcess& process) {
    const TrafficResult result = m_trafficFilter.evaluate(flow, domain, process, aliases);
    FlowDecision decision;
    decision.drop = result.verdict == FlowVerdict::drop;
    if (result.blocked) {
        decision.blockType = result.blocked->type;
        decision.host = result.blocked->host;
    }
    decision.fromCache = result.fromCache;
    // Set only when the country is still awaited; the provider takes its presence as the sign to
    // hold the flow and decide again later.
    if (result.awaitingLocation) decision.awaitingLocationOf = result.ipAddress;
    return decision;
}

bool FilterEngine::whenLocated(const std::string& address, std::function<void(bool located)> ended) {
    return m_geo.whenResolved(address, std::move(ended));
}

std::vector<std::string> FilterEngine::processWhiteList() {
    std::vector<std::string> list = m_lists.current()->settings().processWhiteList;
    std::erase_if(list, [](const std::string& entry) { return entry.empty(); });
    return list;
}

bool FilterEngine::trainingMode() {
    const auto& restrictions = m_lists.current()->settings().restrictions;
    // Absent restrictions mean training is off. When it is on, the provider resumes even a dropped
    // flow with allow, yet still records a fresh block.
    return restrictions && restrictions->training;
}

} // namespace tw
