#include "com_tarnwick_macos_agent_filter/filter/TrafficFilter.h"

#include "com_tarnwick_macos_agent_filter/filter/AddressText.h"
#include "shared/IPHelper.h"

namespace tw {

namespace {
const std::vector<std::string> kNoAliases;
} // namespace

TrafficFilter::TrafficFilter(AllowedCheckService& allowedCheck, BlockedCheckService& blockedCheck,
                             BlockedCacheService& blockedCache, EventNotifier& notifier, const UserListsSource& lists,
                             ProcessDetailsHelpers& processes)
    : m_allowedCheck(allowedCheck), m_blockedCheck(blockedCheck), m_blockedCache(blockedCache), m_notifier(notifier),
      m_lists(lists), m_processes(processes) {}

TrafficResult TrafficFilter::evaluate(const platform::FilterSocketFlow& flow,
                                      const std::optional<std::string>& domain) const {
    LazyProcess process([this, &flow] { return m_processes.processDetails(flow); });
    return evaluate(flow, domain, process);
}

TrafficResult TrafficFilter::evaluate(const platform::FilterSocketFlow& flow, const std::optional<std::string>& domain,
                                      const ProcessDetails& process, const std::vector<std::string>& aliases) const {
    LazyProcess known(process);
    return evaluate(flow, domain, known, aliases);
}

TrafficResult TrafficFilter::evaluate(const platform::FilterSocketFlow& flow, const std::optional<std::string>& domain,
                                      LazyProcess& process, const std::vector<std::string>& aliases) const {
    // Only TCP socket flows reach the filter; one without a remote endpoint is let through undecided.
    if (!flow.remoteEndpoint) {
        return TrafficResult{};
    }
    const std::shared_ptr<const UserLists> lists = m_lists.current();
    const AgentDefaultsSnapshot& settings = lists->settings();

    std::string ip = flow.remoteEndpoint->hostname;
    if (!addresstext::dottedIPv4(ip) && addresstext::ipv6(ip)) {
        if (auto expanded = IPHelper::expandIPv6(ip)) {
            ip = std::move(*expanded);
        }
    }
    const std::string& portText = flow.remoteEndpoint->port;

    TrafficResult result;
    result.domain = domain;
    result.ipAddress = ip;
    result.port = portText;

    if (m_allowedCheck.check(ip, domain, process, *lists)) {
        return result;
    }

    // A port that is not a decimal number counts as 0 (the platform gives numeric ports for TCP).
    const auto parsedPort = addresstext::decimal(portText);
    const std::int64_t port = parsedPort.value_or(0);

    BlockCheckResult check = m_blockedCheck.check(ip, domain, port, process, *lists, domain ? aliases : kNoAliases);

    const auto switchedOff = [&settings](ThreatType type) {
        const auto sw = settings.appSettings.find(type);
        return sw != settings.appSettings.end() && !sw->second;
    };
    if (switchedOff(check.record ? check.record->type : ThreatType::None)) {
        return result;
    }
    if (!check.blocked) {
        // A block by country would be switched off too: nothing to wait for then.
        result.awaitingLocation = check.awaitingLocation && !switchedOff(ThreatType::Geofence);
        return result;
    }
    if (!check.record) {
        check.record = std::make_shared<BlockedClass>();
        check.record->ipAddress = ip;
    }
    if (check.fromCache) {
        result.verdict = FlowVerdict::drop;
        result.blocked = check.record;
        result.fromCache = true;
        return result;
    }
    // A new block is reported with its program: the process is found here, before the verdict goes out.
    const std::string processName(process.nameOrEmpty());
    // Whether the block is new is decided in one step with caching it: a flow to the same address decided at
    // the same moment on another queue may have cached its block first, and then this flow is answered
    // from it, as it would have been a moment later.
    auto [stored, isNew] = m_blockedCache.insertIfNew(check.record, processName, domain);
    if (!isNew) {
        if (switchedOff(stored->type)) {
            return result;
        }
        result.verdict = FlowVerdict::drop;
        result.blocked = std::move(stored);
        result.fromCache = true;
        return result;
    }
    result.verdict = FlowVerdict::drop;
    result.blocked = check.record;
    // A block by name is reported under the name that matched (an alias, perhaps); any other under the flow's.
    const std::optional<std::string>& reported = check.record->host ? check.record->host : domain;
    m_notifier.notifyEvent(check.record->type, process.pid().value_or(0), ip, reported, processName, port,
                           check.geo);
    return result;
}

} // namespace tw
