#pragma once

// An app's side of the IPC: its own bus connection, on which it serves ClientCommunication at kClientObjectPath
// for the daemon, and from which it calls the daemon's AgentCommunication on the daemon's well-known name.
// Calls to the app's object from anyone but the current owner of that name are refused.

#include "platform/xpc/AgentCommunication.h"
#include "platform/xpc/BusAddress.h"
#include "platform/xpc/ClientCommunication.h"
#include "platform/xpc/XPCError.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tw::platform {

class BusLink;

class XPCServiceConnection {
public:
    XPCServiceConnection(BusAddress bus, std::string machServiceName);
    /// Invalidates the connection.
    ~XPCServiceConnection();

    XPCServiceConnection(const XPCServiceConnection&) = delete;
    XPCServiceConnection& operator=(const XPCServiceConnection&) = delete;

    /// The object that serves the daemon's calls, on this connection's bus thread. Set before resume().
    void setExportedObject(std::shared_ptr<ClientCommunication> object);
    /// Called on the bus thread when the daemon leaves the bus; the connection stays usable and later calls
    /// reach the daemon again once it is back.
    void setInterruptionHandler(std::function<void()> handler);
    /// Called once when the connection is invalidated.
    void setInvalidationHandler(std::function<void()> handler);

    /// Bounds every call made through this connection's proxies (and the connecting itself): a daemon that does
    /// not answer in time fails the call with a timeout error. Set before resume(); without it the bus library's
    /// default applies.
    void setCallTimeout(std::chrono::milliseconds timeout);

    /// Connects to the bus and starts serving. On failure the error is returned and nothing runs.
    std::optional<XPCError> resume();
    /// Stops serving and refuses later calls. Waits for calls in flight on other threads; from this connection's
    /// own bus thread (its last reference went in a callback) it does not wait, and the bus objects go after that
    /// callback.
    void invalidate();
    bool isValid() const;

    /// A proxy for the daemon's AgentCommunication object. Its calls are synchronous bus calls on the calling
    /// thread: the reply runs before the call returns, or `errorHandler` runs when the call failed (no daemon, a
    /// refused peer, a bad argument, no answer in time, the connection invalidated).
    std::unique_ptr<AgentCommunication> remoteObjectProxy(XPCErrorHandler errorHandler);

    /// This connection's unique bus name (empty before resume()).
    std::string uniqueName() const;

    class Exported; // the bus glue, private to the implementation

private:
    void serviceOwnerChanged(const std::string& newOwner);
    bool acceptsCallFrom(const std::string& sender) const;

    const BusAddress m_bus;
    const std::string m_serviceName;

    std::mutex m_lifecycleMutex;
    mutable std::mutex m_mutex; // taken on the bus thread; never held while calling into the bus library
    std::shared_ptr<ClientCommunication> m_exportedObject;
    std::function<void()> m_interruptionHandler;
    std::function<void()> m_invalidationHandler;
    std::shared_ptr<BusLink> m_link;
    std::unique_ptr<Exported> m_exported;
    std::string m_serviceOwner;
    std::optional<std::chrono::milliseconds> m_callTimeout;
    bool m_valid = true;
};

} // namespace tw::platform
