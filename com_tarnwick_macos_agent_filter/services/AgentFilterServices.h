#pragma once

// Everything the data filter asks of the daemon's services: the IPC endpoint and the event log (from
// AgentProviderServices), and the rules files and the periodic timer.

#include "com_tarnwick_macos_agent_filter/services/AgentProviderServices.h"
#include "com_tarnwick_macos_agent_filter/services/AgentTimerService.h"
#include "com_tarnwick_macos_agent_filter/services/RulesService.h"

#include <memory>

namespace tw {

class AgentFilterServices : public AgentProviderServices {
public:
    AgentFilterServices(std::shared_ptr<AgentXPC> xpc, std::shared_ptr<EventService> events,
                        std::shared_ptr<RulesService> rules, std::shared_ptr<AgentTimerService> timer);

    void startTimer() override;
    void stopTimer() override;
    bool rulesInitialized() override;
    bool initRules() override;

private:
    std::shared_ptr<RulesService> m_rules;
    std::shared_ptr<AgentTimerService> m_timer;
};

} // namespace tw
