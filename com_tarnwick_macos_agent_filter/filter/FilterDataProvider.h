#pragma once

// The data filter: every new outbound TCP connection is held, its host name is found (and its process, when
// the process lists, the decision or a fresh block need it), the traffic decision gives the verdict, and
// every fresh block is written to the event log and announced to the app. Flows are held on the netfilter
// queue; the decision is made before the handler returns and the flow is resumed with it, so the queue's
// watchdog only ever frees flows whose answer was lost.

#include "com_tarnwick_macos_agent_filter/filter/DNSCacheService.h"
#include "com_tarnwick_macos_agent_filter/filter/FlowDecisionSource.h"
#include "platform/netext/FlowInterceptor.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tw {

/// True from a successful startFilter until stopFilter; what the extension reports as its active state.
extern std::atomic<bool> isFilterActive;

class FilterDataProvider {
public:
    FilterDataProvider(platform::FlowInterceptor& interceptor, FlowDecisionSource& decisions,
                       FilterProviderServices& services, DNSCacheService& dnsCache = DNSCacheService::shared());
    ~FilterDataProvider();
    FilterDataProvider(const FilterDataProvider&) = delete;
    FilterDataProvider& operator=(const FilterDataProvider&) = delete;

    /// The settings: two identical rules handing every outbound TCP flow to the provider, default allow.
    static platform::FilterSettings filterSettings();

    /// Installs the filter settings and (re)starts the periodic timer; the first time, loads the rules.
    void startFilter(const std::function<void(std::optional<std::string>)>& completion);
    void stopFilter(const std::function<void()>& completion);
    platform::FilterVerdict handleNewFlow(const platform::FilterSocketFlow& flow);

private:
    void applyFilterSettings(const std::function<void(std::optional<std::string>)>& completion);
    void initRulesTask();

    platform::FlowInterceptor& m_interceptor;
    FlowDecisionSource& m_decisions;
    FilterProviderServices& m_services;
    DNSCacheService& m_dnsCache;
    std::mutex m_rulesTaskMutex;
    std::thread m_rulesTask;
    /// Whether this provider's handler is installed on the interceptor (started and not stopped).
    std::atomic<bool> m_intercepting{false};
};

/// A new random (version 4) UUID in its upper-case text form.
std::string makeUUIDString();

} // namespace tw
