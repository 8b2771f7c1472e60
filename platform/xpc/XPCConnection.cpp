/*
 * Keeps the daemon's side of one app's connection and makes the proxies that call into that app. A
 * proxy holds the link strongly but the connection weakly, so it may outlive the connection. Its
 * methods pass their generated call as a lambda to one wrapper, which checks that link and
 * connection are usable, sends, and turns a bus failure into an XPCError for the handler.
 * Invalidation is one way: nothing sets the valid flag back.
 */
#include "platform/xpc/XPCConnection.h"

#include "platform/xpc/BusLink.h"
#include "platform/xpc/PropertyListCodec.h"
#include "xpc/ClientCommunicationProxy.h"

#include <sdbus-c++/sdbus-c++.h>

namespace tw::platform {

namespace {

using GeneratedClientProxy = com::tarnwick::macos::agent::ClientCommunication_proxy;

/// The daemon's proxy for one app's ClientCommunication object: each call is a synchronous bus call.
class RemoteClient final : public ClientCommunication, private sdbus::ProxyInterfaces<GeneratedClientProxy> {
public:
    // The base class reads link before m_link takes it over, since bases are initialised before
    // members.
    RemoteClient(std::shared_ptr<BusLink> link, std::weak_ptr<const XPCConnection> connection,
                 const std::string& peerName, XPCErrorHandler errorHandler)
        : ProxyInterfaces(link->connection(), peerName, kClientObjectPath), m_link(std::move(link)),
          m_connection(std::move(connection)), m_errorHandler(std::move(errorHandler)) {
        registerProxy();
    }
    ~RemoteClient() override { unregisterProxy(); }

    void promptUserWithAboutFlow(const std::map<std::string, std::string>& flow, const std::string& domain,
                                 const std::string& processName, const std::string& type, const std::string& id,
                                 double epoch) override {
        call([&] { GeneratedClientProxy::promptUserWithAboutFlow(flow, domain, processName, type, id, epoch); });
    }
    void updateProtectionStatus(bool active) override {
        call([&] { GeneratedClientProxy::updateProtectionStatus(active); });
    }
    void updateRulesStatus(bool updated) override {
        call([&] { GeneratedClientProxy::updateRulesStatus(updated); });
    }
    void updateEventLogDefaults(const std::string& eventLog) override {
        call([&] { GeneratedClientProxy::updateEventLogDefaults(eventLog); });
    }
    void updateGeoDataDefaults(const std::string& geoLog) override {
        call([&] { GeneratedClientProxy::updateGeoDataDefaults(geoLog); });
    }
    void sendDefaultsToClientWith(const PropertyDictionary& defaults) override {
        // Encoding happens inside the lambda, so it is skipped when the connection has ended, and
        // a bus error it throws is reported like a failed send.
        call([&] { GeneratedClientProxy::sendDefaultsToClientWith(encodePropertyDictionary(defaults)); });
    }
    void updateSettingsInClientWith(const PropertyDictionary& settings) override {
        call([&] { GeneratedClientProxy::updateSettingsInClientWith(encodePropertyDictionary(settings)); });
    }

private:
    template <typename Send> void call(Send&& send) {
        std::optional<XPCError> failure;
        {
            // The strong reference keeps the connection object alive until the send returns, but
            // does not stop another thread from invalidating it meanwhile.
            auto connection = m_connection.lock();
            BusLink::CallScope scope(*m_link);
            if (!scope || !connection || !connection->isValid()) {
                failure = invalidatedError();
            } else {
                try {
                    send();
                } catch (const sdbus::Error& e) {
                    failure = XPCError{e.getName(), e.getMessage()};
                }
            }
        }
        // Runs after the call scope and the connection reference are released, so the handler
        // holds up neither. Without a handler the failure is dropped.
        if (failure && m_errorHandler) m_errorHandler(*failure);
    }

    std::shared_ptr<BusLink> m_link;
    std::weak_ptr<const XPCConnection> m_connection;
    XPCErrorHandler m_errorHandler;
};

} // namespace

XPCConnection::XPCConnection(std::shared_ptr<BusLink> link, std::string peerName,
                             std::optional<pid_t> processIdentifier)
    : m_link(std::move(link)), m_peerName(std::move(peerName)), m_processIdentifier(processIdentifier) {}

void XPCConnection::setExportedObject(std::weak_ptr<AgentCommunication> object) {
    std::lock_guard lock(m_mutex);
    m_exportedObject = std::move(object);
}

std::shared_ptr<AgentCommunication> XPCConnection::exportedObject() const {
    std::lock_guard lock(m_mutex);
    // Gives null both when nothing was exported and when the object is gone; otherwise the
    // returned pointer keeps the object alive while the caller uses it.
    return m_exportedObject.lock();
}

// Set this before the connection can end: invalidate() takes the handler once, and one set later
// is not run.
void XPCConnection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(m_mutex);
    m_invalidationHandler = std::move(handler);
}

std::unique_ptr<ClientCommunication> XPCConnection::remoteObjectProxy(XPCErrorHandler errorHandler) {
    // The connection must be owned by a shared_ptr; otherwise the weak pointer is empty and each
    // call on the proxy reports the invalidated error.
    return std::make_unique<RemoteClient>(m_link, weak_from_this(), m_peerName, std::move(errorHandler));
}

void XPCConnection::invalidate() {
    std::function<void()> handler;
    {
        std::lock_guard lock(m_mutex);
        // Testing and clearing the flag under one lock lets just one of several concurrent callers
        // take the handler.
        if (!m_valid) return;
        m_valid = false;
        handler = std::move(m_invalidationHandler);
        m_invalidationHandler = nullptr;
    }
    // Called without the mutex, because the handler may use isValid() or another method that locks
    // it, and std::mutex is not recursive.
    if (handler) handler();
}

bool XPCConnection::isValid() const {
    std::lock_guard lock(m_mutex);
    return m_valid;
}

} // namespace tw::platform
