#pragma once

// What the data filter asks of the daemon's services, routed to the IPC endpoint and the event log: start the
// listener, tell the helper the protection state and the app the rules state, record and announce a block.
// The timer and the rules loader are not here; the daemon's wiring adds them (by deriving from this class).

#include "com_tarnwick_macos_agent_filter/filter/FlowDecisionSource.h"
#include "com_tarnwick_macos_agent_filter/services/AgentXPC.h"
#include "com_tarnwick_macos_agent_filter/services/EventService.h"

#include <memory>

namespace tw {

class AgentProviderServices : public FilterProviderServices {
public:
    AgentProviderServices(std::shared_ptr<AgentXPC> xpc, std::shared_ptr<EventService> events);

    void startListener() override;
    void updateProtectionStatus(bool status) override;
    void updateRulesStatus(bool status) override;
    void addEvent(const FlowBlockEvent& event) override;
    void promptUser(const std::map<std::string, std::string>& flowInfo, const std::string& domain,
                    const std::string& processName, const std::string& type, const std::string& id,
                    double epoch) override;

private:
    std::shared_ptr<AgentXPC> m_xpc;
    std::shared_ptr<EventService> m_events;
};

} // namespace tw
