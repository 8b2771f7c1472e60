/*
 * Passes the data filter's requests on to the rules service and the periodic timer, either of
 * which may be null: timer calls then do nothing and rules calls answer false.
 */
#include "com_tarnwick_macos_agent_filter/services/AgentFilterServices.h"

namespace tw {

AgentFilterServices::AgentFilterServices(std::shared_ptr<AgentXPC> xpc, std::shared_ptr<EventService> events,
                                         std::shared_ptr<RulesService> rules, std::shared_ptr<AgentTimerService> timer)
    : AgentProviderServices(std::move(xpc), std::move(events)), m_rules(std::move(rules)), m_timer(std::move(timer)) {}

void AgentFilterServices::startTimer() {
    if (m_timer) m_timer->start();
}

void AgentFilterServices::stopTimer() {
    if (m_timer) m_timer->stop();
}

// False covers both a null service and rules that are not initialized yet.
bool AgentFilterServices::rulesInitialized() {
    return m_rules && m_rules->rulesInitialized();
}

bool AgentFilterServices::initRules() {
    return m_rules && m_rules->initRules();
}

} // namespace tw
