#pragma once

// Whether the extension is on its bus: follows the owner of its bus name (NameOwnerChanged) on a bus connection
// of its own, and reports each change on that connection's thread. The helper uses it to ask again as soon as
// a restarted extension is back.

#include "platform/xpc/BusAddress.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tw::platform {
class BusLink;
}

namespace tw::helper {

class AgentPresence {
public:
    /// `changed` gets the new owner's unique name, empty when the name was released.
    using Handler = std::function<void(const std::string& newOwner)>;

    /// Connects and starts watching; nothing (with the reason in `whyNot`) when the bus cannot be reached.
    static std::unique_ptr<AgentPresence> watch(const platform::BusAddress& bus, const std::string& serviceName,
                                                Handler changed, std::string* whyNot = nullptr);
    ~AgentPresence();

    AgentPresence(const AgentPresence&) = delete;
    AgentPresence& operator=(const AgentPresence&) = delete;

private:
    struct Match;
    AgentPresence() = default;

    std::shared_ptr<platform::BusLink> m_link;
    std::unique_ptr<Match> m_match;
};

} // namespace tw::helper
