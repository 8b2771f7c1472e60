#pragma once

// One peer of the daemon's listener: an app's bus connection, as the daemon sees it. It is made when the peer
// first calls, handed to the listener's delegate for vetting, and invalidated when the peer leaves the bus
// (NameOwnerChanged) or when the daemon invalidates it.

#include "platform/xpc/AgentCommunication.h"
#include "platform/xpc/ClientCommunication.h"
#include "platform/xpc/XPCError.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tw::platform {

class BusLink;

class XPCConnection : public std::enable_shared_from_this<XPCConnection> {
public:
    XPCConnection(std::shared_ptr<BusLink> link, std::string peerName, std::optional<pid_t> processIdentifier);

    /// The peer's unique bus name (":1.42").
    const std::string& peerName() const { return m_peerName; }
    /// The peer's process as the bus knows it; none when the bus could not tell.
    std::optional<pid_t> processIdentifier() const { return m_processIdentifier; }

    /// The object that serves this peer's calls. Held weakly: once it is gone, calls are answered with an error.
    void setExportedObject(std::weak_ptr<AgentCommunication> object);
    std::shared_ptr<AgentCommunication> exportedObject() const;

    /// Called once, on the bus thread or on the thread that invalidates, when the connection ends.
    void setInvalidationHandler(std::function<void()> handler);

    /// A proxy for the peer's ClientCommunication object. Its calls are synchronous bus calls on the calling
    /// thread; a failure (the peer is gone, refuses, does not answer in time) goes to `errorHandler`.
    std::unique_ptr<ClientCommunication> remoteObjectProxy(XPCErrorHandler errorHandler);

    /// Ends the connection: runs the invalidation handler (once) and refuses later sends.
    void invalidate();
    bool isValid() const;

private:
    std::shared_ptr<BusLink> m_link;
    const std::string m_peerName;
    const std::optional<pid_t> m_processIdentifier;

    mutable std::mutex m_mutex;
    std::weak_ptr<AgentCommunication> m_exportedObject;
    std::function<void()> m_invalidationHandler;
    bool m_valid = true;
};

} // namespace tw::platform
