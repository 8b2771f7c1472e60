/*
 * Passes each call of the data filter on to the IPC endpoint or, for a recorded block, to the
 * event log. Either pointer may be null: the call is then dropped without an error, and the caller
 * gets no sign of it. No state is kept here beyond the two shared pointers.
 */
#include "com_tarnwick_macos_agent_filter/services/AgentProviderServices.h"

namespace tw {

AgentProviderServices::AgentProviderServices(std::shared_ptr<AgentXPC> xpc, std::shared_ptr<EventService> events)
    : m_xpc(std::move(xpc)), m_events(std::move(events)) {}

void AgentProviderServices::startListener() {
    if (m_xpc) m_xpc->startListener();
}

void AgentProviderServices::updateProtectionStatus(bool status) {
    if (m_xpc) m_xpc->updateProtectionStatus(status);
}

void AgentProviderServices::updateRulesStatus(bool status) {
    if (m_xpc) m_xpc->updateRulesStatus(status);
}

// Builds the log's own record field by field, so a field added to both types reaches the log only
// once it is copied here too.
void AgentProviderServices::addEvent(const FlowBlockEvent& block) {
    if (!m_events) return;
    EventLog event;
    event.id = block.id;
    event.threatType = block.threatType;
    event.timestamp = block.timestamp;
    event.hostname = block.hostname;
    event.processName = block.processName;
    event.ipAddress = block.ipAddress;
    event.port = block.port;
    m_events->addEvent(std::move(event));
}

void AgentProviderServices::promptUser(const std::map<std::string, std::string>& flowInfo, const std::string& domain,
                                       const std::string& processName, const std::string& type, const std::string& id,
                                       double epoch) {
    if (m_xpc) m_xpc->promptUser(flowInfo, domain, processName, type, id, epoch);
}

} // namespace tw
