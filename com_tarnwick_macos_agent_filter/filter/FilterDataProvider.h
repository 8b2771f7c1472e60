#pragma once

// The data filter: every new outbound TCP connection is held, its host name is found (and its process, when
// the process lists, the decision or a fresh block need it), the traffic decision gives the verdict, and
// every fresh block is written to the event log and announced to the app. Flows are held on the netfilter
// queue; the decision is made before the handler returns and the flow is resumed with it, so the queue's
// watchdog only ever frees flows whose answer was lost. One kind of flow waits longer: while countries are
// blocked, a flow to an address whose country is not known yet is held until the lookup of its location ends
// (within a bound, LocationHolds) and then decided again, on the holds' thread.

#include "com_tarnwick_macos_agent_filter/filter/DNSCacheService.h"
#include "com_tarnwick_macos_agent_filter/filter/FlowDecisionSource.h"
#include "com_tarnwick_macos_agent_filter/filter/LocationHolds.h"
#include "platform/netext/FlowInterceptor.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tw {

/// True from a successful startFilter until stopFilter; what the extension reports as its active state.
extern std::atomic<bool> isFilterActive;

class FilterDataProvider {
public:
    /// The interceptor's pause limit must be longer than `holds.bound`, or its watchdog frees held flows first.
    FilterDataProvider(platform::FlowInterceptor& interceptor, FlowDecisionSource& decisions,
                       FilterProviderServices& services, DNSCacheService& dnsCache = DNSCacheService::shared(),
                       LocationHolds::Options holds = {});
    ~FilterDataProvider();
    FilterDataProvider(const FilterDataProvider&) = delete;
    FilterDataProvider& operator=(const FilterDataProvider&) = delete;

    /// The settings: two identical rules handing every outbound TCP flow to the provider, default allow.
    static platform::FilterSettings filterSettings();

    /// Installs the filter settings and (re)starts the periodic timer; the first time, loads the rules.
    void startFilter(const std::function<void(std::optional<std::string>)>& completion);
    void stopFilter(const std::function<void()>& completion);
    platform::FilterVerdict handleNewFlow(const platform::FilterSocketFlow& flow);

    /// The flows waiting for the location of their address.
    const LocationHolds& locationHolds() const { return *m_holds; }

private:
    /// A flow held for its location, with what its decision was made from.
    struct HeldFlow {
        platform::FilterSocketFlow flow;
        std::optional<std::string> domain;
        std::vector<std::string> aliases;
        /// The process, when the first decision already found it.
        std::optional<ProcessDetails> process;
    };

    void applyFilterSettings(const std::function<void(std::optional<std::string>)>& completion);
    void initRulesTask();
    /// Gives the flow its verdict and records and announces a fresh block.
    void answer(const platform::FilterSocketFlow& flow, const std::optional<std::string>& domain, LazyProcess& process,
                const FlowDecision& decision);
    void decideHeld(const HeldFlow& held, LocationHolds::Outcome outcome);

    platform::FlowInterceptor& m_interceptor;
    FlowDecisionSource& m_decisions;
    FilterProviderServices& m_services;
    DNSCacheService& m_dnsCache;
    std::mutex m_rulesTaskMutex;
    std::thread m_rulesTask;
    /// Whether this provider's handler is installed on the interceptor (started and not stopped).
    std::atomic<bool> m_intercepting{false};
    std::unique_ptr<LocationHolds> m_holds;
};

/// A new random (version 4) UUID in its upper-case text form.
std::string makeUUIDString();

} // namespace tw
