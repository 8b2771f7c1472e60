/*
 * Opens a bus connection of its own, adds a match for owner changes of one service name, and only
 * then starts the connection's loop, which delivers them to the handler. A failure to open or to
 * match ends in a null result, with the reason in whyNot if the caller gave one. Destruction
 * closes the connection first and drops the match after it.
 */
#include "TarnwickHelper/core/AgentPresence.h"

#include "platform/xpc/BusLink.h"

#include <sdbus-c++/sdbus-c++.h>

#include <variant>

namespace tw::helper {

struct AgentPresence::Match {
    sdbus::Slot slot;
};

std::unique_ptr<AgentPresence> AgentPresence::watch(const platform::BusAddress& bus, const std::string& serviceName,
                                                    Handler changed, std::string* whyNot) {
    auto opened = platform::BusLink::open(bus, std::nullopt);
    if (auto* error = std::get_if<platform::XPCError>(&opened)) {
        if (whyNot) *whyNot = error->description();
        return nullptr;
    }
    std::unique_ptr<AgentPresence> presence(new AgentPresence);
    presence->m_link = std::get<std::shared_ptr<platform::BusLink>>(std::move(opened));
    // The arg0 condition makes the bus itself filter by name, so owner changes of other names are
    // not sent here for this match.
    const std::string rule = "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                             "member='NameOwnerChanged',arg0='" + serviceName + "'";
    try {
        auto slot = presence->m_link->connection().addMatch(
            rule, [serviceName, changed = std::move(changed)](sdbus::Message& message) {
                std::string name, oldOwner, newOwner;
                try {
                    message >> name >> oldOwner >> newOwner;
                } catch (const sdbus::Error&) {
                    return;
                }
                if (name == serviceName && changed) changed(newOwner);
            });
        presence->m_match = std::make_unique<Match>(Match{std::move(slot)});
    } catch (const sdbus::Error& e) {
        if (whyNot) *whyNot = e.getName() + ": " + e.getMessage();
        return nullptr;
    }
    // Started last, so the match and its slot are in place before the loop handles its first
    // message.
    presence->m_link->startLoop();
    return presence;
}

AgentPresence::~AgentPresence() {
    if (m_link) m_link->close();
    m_match.reset();
}

} // namespace tw::helper
