#pragma once

// The daemon's side of its IPC: owns the well-known bus name, serves AgentCommunication at kAgentObjectPath and
// keeps one XPCConnection per peer.
//
// The first call of any method from a peer that is not known yet makes a connection: its process is the bus's
// GetConnectionUnixProcessID for the caller, and the delegate decides whether to accept it. An accepted peer's
// calls go to the connection's exported object; a refused peer's calls (this one and all later ones) are
// answered with org.freedesktop.DBus.Error.AccessDenied. When a peer leaves the bus (NameOwnerChanged without a
// new owner) its connection is invalidated. Calls are handed to the exported object on the bus thread, in the
// order they arrived; the object must not block there.
//
// When the bus itself goes away (its daemon stopped or restarted), every connection is invalidated and the listener
// connects again, once a second, until the bus is back: there it builds its objects and owns the name again, so the
// apps find the daemon where they left it.

#include "platform/xpc/BusAddress.h"
#include "platform/xpc/XPCConnection.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sdbus {
class IConnection;
}

namespace tw::platform {

class XPCListenerDelegate {
public:
    virtual ~XPCListenerDelegate() = default;
    /// Vets a new peer, on the bus thread, before its first call is served. False refuses it.
    virtual bool shouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection) = 0;
};

class XPCListener {
public:
    XPCListener(BusAddress bus, std::string machServiceName);
    /// Invalidates the listener.
    ~XPCListener();

    XPCListener(const XPCListener&) = delete;
    XPCListener& operator=(const XPCListener&) = delete;

    const std::string& machServiceName() const { return m_serviceName; }

    /// The delegate must outlive the listener (or be replaced before it goes).
    void setDelegate(XPCListenerDelegate* delegate);

    /// Builds a further bus object on the listener's connection (served beside AgentCommunication on the same
    /// name); what it returns keeps the object served.
    using ObjectFactory = std::function<std::shared_ptr<void>(sdbus::IConnection&)>;
    /// Each factory runs at every resume(), before the name is owned, so that a peer who finds the name finds the
    /// objects too; the objects go at invalidate(), after the bus loop stopped. Add them before resume().
    void addObjectFactory(ObjectFactory factory);

    /// Connects to the bus, exports the object, owns the name and starts serving. On failure (no bus, the name
    /// is owned by another process, the policy forbids owning it) the error is returned and nothing runs. Once
    /// listening, a lost bus is connected to again until invalidate().
    std::optional<XPCError> resume();
    /// Releases the name, invalidates every connection and stops. Waits for calls in flight on other threads.
    /// From the listener's own bus thread (its owner's last reference went with a call being served) it does not
    /// wait: serving ends at once, and the bus objects go after that callback.
    void invalidate();
    bool isListening() const;

    /// The listener's own unique bus name (empty when not listening).
    std::string uniqueName() const;

    class Service; // the bus glue, private to the implementation

private:
    std::shared_ptr<XPCConnection> connectionFor(const std::string& sender, Service& service);
    void peerLeft(const std::string& peerName);
    std::optional<XPCError> open();
    /// Drops the link, its objects and every connection.
    void close();
    void busLost(const std::string& why);
    void reconnect();

    const BusAddress m_bus;
    const std::string m_serviceName;

    std::mutex m_lifecycleMutex;
    mutable std::mutex m_mutex; // taken on the bus thread; never held while calling into the bus library
    XPCListenerDelegate* m_delegate = nullptr;
    std::shared_ptr<BusLink> m_link;
    std::shared_ptr<Service> m_service;
    std::vector<ObjectFactory> m_factories;
    std::vector<std::shared_ptr<void>> m_objects;
    /// Known peers by unique name; a null entry is a refused peer.
    std::map<std::string, std::shared_ptr<XPCConnection>> m_peers;

    std::mutex m_reconnectMutex;
    std::condition_variable m_reconnectWake;
    bool m_lost = false;
    bool m_stopping = false;
    std::thread m_reconnector;
};

} // namespace tw::platform
