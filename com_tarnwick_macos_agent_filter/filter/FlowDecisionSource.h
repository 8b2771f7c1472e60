#pragma once

// What the data-filter provider asks of the decision engine and of the extension's services. The daemon
// hands in one object for each: the engine side finds the process behind a flow and decides it; the
// services side is the IPC listener, the periodic timer, the rules loader and the event log.

#include "platform/netext/FilterFlow.h"
#include "shared/ThreatType.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tw {

/// The process behind a flow; either part may be unknown.
struct FlowProcess {
    std::optional<std::int32_t> pid;
    std::optional<std::string> name;
};

/// The traffic decision's answer for one flow.
struct FlowDecision {
    bool drop = false;
    /// The category of the block, when the decision carries a block record.
    std::optional<ThreatType> blockType;
    /// True when the drop was served from the blocked cache (no new event).
    bool fromCache = false;
};

/// One blocked connection as the event log keeps it.
struct FlowBlockEvent {
    std::string id;
    ThreatType threatType = ThreatType::None;
    std::int64_t timestamp = 0;
    std::string hostname;
    std::string processName;
    std::string ipAddress;
    std::string port;
};

class FlowDecisionSource {
public:
    virtual ~FlowDecisionSource() = default;
    /// Found once per flow; the provider passes it on to evaluate.
    virtual FlowProcess processDetails(const platform::FilterSocketFlow& flow) = 0;
    virtual FlowDecision evaluate(const platform::FilterSocketFlow& flow, const std::optional<std::string>& domain,
                                  const FlowProcess& process) = 0;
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
