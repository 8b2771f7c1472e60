#pragma once

// What the data-filter provider asks of the decision engine and of the extension's services. The daemon
// hands in one object for each: the engine side finds the process behind a flow and decides it; the
// services side is the IPC listener, the periodic timer, the rules loader and the event log.

#include "com_tarnwick_macos_agent_filter/filter/LazyProcess.h"
#include "platform/netext/FilterFlow.h"
#include "shared/ThreatType.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tw {

/// The traffic decision's answer for one flow.
struct FlowDecision {
    bool drop = false;
    /// The category of the block, when the decision carries a block record.
    std::optional<ThreatType> blockType;
    /// True when the drop was served from the blocked cache (no new event).
    bool fromCache = false;
    /// The name a host rule blocked the flow under (the asked name or one of its aliases); none for a block
    /// by address, process or country.
    std::optional<std::string> host;
    /// Allowed only because the country of this address (as the decision keys it) is not known yet and a
    /// lookup of it is under way: the provider may hold the flow until the lookup ends and decide it again.
    std::optional<std::string> awaitingLocationOf;
};

/// One blocked connection as the event log keeps it.
struct FlowBlockEvent {
    std::string id;
    ThreatType threatType = ThreatType::None;
    /// Seconds since 1970, with the fraction: the app tells events apart by their time.
    double timestamp = 0;
    std::string hostname;
    std::string processName;
    std::string ipAddress;
    std::string port;
};

class FlowDecisionSource {
public:
    virtual ~FlowDecisionSource() = default;
    /// Finds the process behind the flow. The provider calls it through the flow's LazyProcess, so at most
    /// once per flow and only when the allow list, the decision or the report of a new block needs it.
    virtual ProcessDetails processDetails(const platform::FilterSocketFlow& flow) = 0;
    /// Decides the flow; reads the process through `process` only where a check needs it.
    virtual FlowDecision evaluate(const platform::FilterSocketFlow& flow, const std::optional<std::string>& domain,
                                  LazyProcess& process) = 0;
    /// The same for a flow whose address goes by further names: `aliases`, the alias chain of the DNS answer
    /// that gave `domain`. A source that knows nothing of aliases decides by `domain` alone.
    virtual FlowDecision evaluateWithAliases(const platform::FilterSocketFlow& flow,
                                             const std::optional<std::string>& domain,
                                             const std::vector<std::string>& aliases, LazyProcess& process) {
        (void)aliases;
        return evaluate(flow, domain, process);
    }
    /// Calls `ended` once the location lookup of the address under way has ended (on the thread that ended
    /// it); false, and `ended` is never called, when none is under way.
    virtual bool whenLocated(const std::string& address, std::function<void(bool located)> ended) {
        (void)address, (void)ended;
        return false;
    }
    /// The user's process allow list and training restriction, from the current settings snapshot.
    virtual std::vector<std::string> processWhiteList() = 0;
    virtual bool trainingMode() = 0;
};

class FilterProviderServices {
public:
    virtual ~FilterProviderServices() = default;
    virtual void startListener() {}
    virtual void startTimer() {}
    /// Cancels the periodic timer, if one runs.
    virtual void stopTimer() {}
    virtual bool rulesInitialized() { return true; }
    /// Loads the rules files; logs its own failures. Runs on a thread of the provider's. False when the
    /// rules could not be initialised (nothing is announced then; the timer tries again).
    virtual bool initRules() { return true; }
    virtual void updateProtectionStatus(bool) {}
    virtual void updateRulesStatus(bool) {}
    virtual void addEvent(const FlowBlockEvent&) {}
    virtual void promptUser(const std::map<std::string, std::string>& flowInfo, const std::string& domain,
                            const std::string& processName, const std::string& type, const std::string& id,
                            double epoch) {
        (void)flowInfo, (void)domain, (void)processName, (void)type, (void)id, (void)epoch;
    }
};

} // namespace tw
