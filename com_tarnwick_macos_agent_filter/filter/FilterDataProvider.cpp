#include "com_tarnwick_macos_agent_filter/filter/FilterDataProvider.h"

#include "platform/oslog/OSLog.h"
#include "shared/IPHelper.h"

#include <chrono>
#include <iterator>
#include <cstdio>
#include <random>

namespace tw {

using platform::FilterSocketFlow;
using platform::FilterVerdict;

std::atomic<bool> isFilterActive{false};

std::string makeUUIDString() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uint64_t hi = engine(), lo = engine();
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    char buf[37];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                  static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
    return buf;
}

FilterDataProvider::FilterDataProvider(platform::FlowInterceptor& interceptor, FlowDecisionSource& decisions,
                                       FilterProviderServices& services, DNSCacheService& dnsCache,
                                       LocationHolds::Options holds)
    : m_interceptor(interceptor), m_decisions(decisions), m_services(services), m_dnsCache(dnsCache),
      m_holds(std::make_unique<LocationHolds>(
          [this](const std::string& address, std::function<void(bool)> ended) {
              return m_decisions.whenLocated(address, std::move(ended));
          },
          holds)) {
    oslog::defaultLog().info("Agent: FilterDataProvider initialized");
    m_services.startListener();
    m_services.startTimer();
}

FilterDataProvider::~FilterDataProvider() {
    // The interceptor's thread calls back into this provider for every flow: it must be stopped (its rules
    // removed, the flows still held let go) before the provider goes.
    if (m_intercepting) m_interceptor.stop();
    m_holds.reset(); // lets the held flows go and ends its thread, which decides into this provider
    std::lock_guard lock(m_rulesTaskMutex);
    if (m_rulesTask.joinable()) m_rulesTask.join();
}

platform::FilterSettings FilterDataProvider::filterSettings() {
    platform::FilterRule rule;
    rule.networkRule.remoteNetwork.reset();
    rule.networkRule.remotePrefix = 0;
    rule.networkRule.localNetwork.reset();
    rule.networkRule.localPrefix = 0;
    rule.networkRule.protocol = platform::NetworkProtocol::tcp;
    rule.networkRule.direction = platform::TrafficDirection::outbound;
    rule.action = platform::FilterAction::filterData;
    platform::FilterSettings settings;
    settings.rules = {rule, rule};
    settings.defaultAction = platform::FilterAction::allow;
    return settings;
}

void FilterDataProvider::startFilter(const std::function<void(std::optional<std::string>)>& completion) {
    applyFilterSettings(completion);
}

void FilterDataProvider::applyFilterSettings(const std::function<void(std::optional<std::string>)>& completion) {
    auto error = m_interceptor.start(filterSettings(), [this](const FilterSocketFlow& f) { return handleNewFlow(f); });
    if (error) {
        oslog::defaultLog().error("Agent: Failed to apply filter settings: %{public}@", *error);
        if (completion) completion(error);
        return;
    }
    m_intercepting = true;
    oslog::defaultLog().info("Agent: Filter settings applied successfully");
    if (completion) completion(std::nullopt);
    isFilterActive = true;
    m_services.updateProtectionStatus(true);
    // Stopping the filter stopped the periodic refresh; a filter switched on again gets it back (the timer
    // runs once however often it is started).
    m_services.startTimer();
    oslog::defaultLog().info("Agent: Starting filter");
    if (m_services.rulesInitialized()) return;
    initRulesTask();
}

void FilterDataProvider::initRulesTask() {
    std::lock_guard lock(m_rulesTaskMutex);
    if (m_rulesTask.joinable()) m_rulesTask.join();
    m_rulesTask = std::thread([this] {
        if (m_services.initRules()) m_services.updateRulesStatus(true);
    });
}

void FilterDataProvider::stopFilter(const std::function<void()>& completion) {
    oslog::defaultLog().info("Agent: Stopping filter");
    isFilterActive = false;
    m_services.updateProtectionStatus(false);
    m_services.stopTimer();
    // The framework's part: the rules go, and every flow still held is let go. Then the flows waiting for
    // their location are forgotten (their packets are gone with the queue), so that no late answer gives a
    // verdict to a flow of a later start that has the same identifier.
    m_interceptor.stop();
    m_intercepting = false;
    m_holds->releaseAll();
    if (completion) completion();
}

FilterVerdict FilterDataProvider::handleNewFlow(const FilterSocketFlow& flow) {
    if (!flow.remoteEndpoint || !flow.localEndpoint) return FilterVerdict::allow;
    const auto& remote = *flow.remoteEndpoint;

    // The process is found on first use: an empty allow list, a decision that does not ask for it and no
    // new block leave it unlooked-for.
    LazyProcess process([this, &flow] { return m_decisions.processDetails(flow); });
    const std::vector<std::string> allowProcesses = m_decisions.processWhiteList();
    if (!allowProcesses.empty() && process.name()) {
        for (const auto& entry : allowProcesses) {
            if (process.name()->find(entry) != std::string::npos) return FilterVerdict::allow;
        }
    }

    // The name cache keeps IPv6 addresses in their expanded form; the flow's address is the short one. The
    // cache gives the name the program asked for, then the aliases that led to the address.
    std::optional<std::string> domain = flow.remoteHostname;
    std::vector<std::string> aliases;
    if (!domain) {
        std::optional<std::string> key;
        if (flow.isIPv6) key = IPHelper::expandIPv6(remote.hostname);
        std::vector<std::string> names = m_dnsCache.names(key ? *key : remote.hostname);
        if (!names.empty()) {
            domain = std::move(names.front());
            aliases.assign(std::make_move_iterator(names.begin() + 1), std::make_move_iterator(names.end()));
        }
    }

    FlowDecision decision = aliases.empty() ? m_decisions.evaluate(flow, domain, process)
                                            : m_decisions.evaluateWithAliases(flow, domain, aliases, process);
    if (decision.awaitingLocationOf) {
        // The country of the address is being looked up: the flow waits for it (within the holds' bound) and
        // is decided again then, rather than let through before a blocked country is known.
        auto held = std::make_shared<HeldFlow>();
        held->flow = flow;
        held->domain = std::move(domain);
        held->aliases = std::move(aliases);
        if (process.found()) held->process = process.details();
        const std::string address = *decision.awaitingLocationOf;
        if (m_holds->hold(address, [this, held](LocationHolds::Outcome outcome) { decideHeld(*held, outcome); })) {
            return FilterVerdict::pause;
        }
        answer(flow, held->domain, process, decision);
        return FilterVerdict::pause;
    }
    answer(flow, domain, process, decision);
    return FilterVerdict::pause;
}

void FilterDataProvider::decideHeld(const HeldFlow& held, LocationHolds::Outcome outcome) {
    if (outcome == LocationHolds::Outcome::released) {
        m_interceptor.resumeFlow(held.flow, FilterVerdict::allow);
        return;
    }
    LazyProcess process = held.process ? LazyProcess(*held.process)
                                       : LazyProcess([this, &held] { return m_decisions.processDetails(held.flow); });
    // Decided on what is known now; an address whose country is still not known passes, as it would have
    // without the wait.
    const FlowDecision decision = held.aliases.empty()
                                      ? m_decisions.evaluate(held.flow, held.domain, process)
                                      : m_decisions.evaluateWithAliases(held.flow, held.domain, held.aliases, process);
    answer(held.flow, held.domain, process, decision);
}

void FilterDataProvider::answer(const FilterSocketFlow& flow, const std::optional<std::string>& domain,
                                LazyProcess& process, const FlowDecision& decision) {
    const auto& remote = *flow.remoteEndpoint;
    const bool newBlock = decision.blockType && !decision.fromCache;
    if (newBlock) {
        // The event names the program: find it while the connecting socket still waits for its verdict.
        process.details();
    }

    bool training = m_decisions.trainingMode();
    m_interceptor.resumeFlow(flow, training || !decision.drop ? FilterVerdict::allow : FilterVerdict::drop);

    if (newBlock) {
        FlowBlockEvent event;
        event.id = makeUUIDString();
        event.threatType = *decision.blockType;
        event.timestamp =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        // A block by name names the name that matched, which may be an alias of the one asked for.
        event.hostname = decision.host ? *decision.host : domain.value_or("");
        event.processName = process.name().value_or("");
        event.ipAddress = remote.hostname;
        event.port = remote.port;
        m_services.addEvent(event);
        const std::map<std::string, std::string> flowInfo{{"remotePort", remote.port},
                                                          {"remoteAddress", remote.hostname}};
        m_services.promptUser(flowInfo, event.hostname, event.processName, std::string(title(event.threatType)),
                              event.id, event.timestamp);
    }
}

} // namespace tw
