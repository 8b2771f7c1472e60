/*
 * Joins an app to the daemon in both directions over one bus link: proxies carry the app's calls
 * out, and a registered adaptor hands the daemon's calls to the exported object. resume() opens
 * the link, registers the adaptor, looks up who owns the daemon's name and starts the loop last;
 * invalidate() takes all of it down for good. The owner's unique name is the state that ties this
 * together: ownership signals update it, and each incoming call is checked against it.
 * m_lifecycleMutex serialises resume() and invalidate(), while m_mutex guards the fields and is
 * released before a handler runs.
 */
#include "platform/xpc/XPCServiceConnection.h"

#include "platform/oslog/OSLog.h"
#include "platform/xpc/BusLink.h"
#include "platform/xpc/PropertyListCodec.h"
#include "xpc/AgentCommunicationProxy.h"
#include "xpc/ClientCommunicationAdaptor.h"

#include <sdbus-c++/sdbus-c++.h>

namespace tw::platform {

namespace {

using GeneratedAgentProxy = com::tarnwick::macos::agent::AgentCommunication_proxy;
using GeneratedClientAdaptor = com::tarnwick::macos::agent::ClientCommunication_adaptor;

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

/// An app's proxy for the daemon's object: each call is a synchronous bus call.
class RemoteAgent final : public AgentCommunication, private sdbus::ProxyInterfaces<GeneratedAgentProxy> {
public:
    // The base class is initialised before the members, so link->connection() is read before the
    // link is moved into m_link.
    RemoteAgent(std::shared_ptr<BusLink> link, const std::string& serviceName, XPCErrorHandler errorHandler)
        : ProxyInterfaces(link->connection(), serviceName, kAgentObjectPath), m_link(std::move(link)),
          m_errorHandler(std::move(errorHandler)) {
        registerProxy();
    }
    ~RemoteAgent() override { unregisterProxy(); }

    void registerClientWith(const std::string& clientIdentifier, std::function<void()> reply) override {
        // The qualified name reaches the generated bus call; the plain name would find this
        // override and recurse. The same holds in the methods below.
        if (call([&] { GeneratedAgentProxy::registerClientWith(clientIdentifier); }) && reply) reply();
    }
    void updateSharedDefaultsWith(PropertyDictionary defaults, DefaultsUpdateReply reply) override {
        bool updated = false;
        auto encoded = encodePropertyDictionary(defaults);
        std::optional<std::string> refusal;
        // Three outcomes reach the reply. A defaultsNotApplied error with message "x" gives
        // reply(false, "x"); a plain false gives reply(false, "the filter gave no reason"); true
        // gives reply(true, ""). Any other error goes to the error handler and the reply does not
        // run.
        const bool answered = call([&] { updated = GeneratedAgentProxy::updateSharedDefaultsWith(encoded); },
                                   [&](const XPCError& e) {
                                       // A refusal is an answer, not a failed call.
                                       if (e.name != xpc_errors::defaultsNotApplied) return false;
                                       refusal = e.message;
                                       return true;
                                   });
        if (!answered || !reply) return;
        if (refusal) {
            reply(false, *refusal);
        } else {
            reply(updated, updated ? std::string() : std::string("the filter gave no reason"));
        }
    }
    void updateGeoDefaults(std::function<void(std::optional<std::string>)> reply) override {
        std::tuple<bool, std::string> answer;
        if (!call([&] { answer = GeneratedAgentProxy::updateGeoDefaults(); }) || !reply) return;
        // The flag tells whether there is a text at all, so (true, "") replies with an empty
        // string while (false, anything) replies with nullopt.
        if (std::get<0>(answer)) {
            reply(std::move(std::get<1>(answer)));
        } else {
            reply(std::nullopt);
        }
    }
    void agentState(std::function<void(std::string)> reply) override {
        std::string state;
        if (call([&] { state = GeneratedAgentProxy::agentState(); }) && reply) reply(std::move(state));
    }
    void reloadCloud(std::function<void()> reply) override {
        if (call([&] { GeneratedAgentProxy::reloadCloud(); }) && reply) reply();
    }
    void sharedDefaults(std::function<void(std::optional<PropertyDictionary>)> reply) override {
        std::map<std::string, sdbus::Variant> answer;
        if (!call([&] { answer = GeneratedAgentProxy::sharedDefaults(); }) || !reply) return;
        auto decoded = decodePropertyDictionary(answer);
        if (!decoded) {
            // An answer that arrives but cannot be decoded counts as a failed call: the error
            // handler gets invalidArgs and the reply does not run.
            if (m_errorHandler) m_errorHandler({xpc_errors::invalidArgs, "Bad defaults: " + decoded.error()});
            return;
        }
        reply(std::move(*decoded));
    }

private:
    /// Makes the call; true when it was answered, else the error handler has run. `answers` may take an error as
    /// the call's answer (true) instead.
    template <typename Send> bool call(Send&& send, const std::function<bool(const XPCError&)>& answers = {}) {
        std::optional<XPCError> failure;
        {
            // The scope covers the send alone and ends with this block, so the reply and the error
            // handler run outside it; a handler that invalidates the connection then does not do
            // so from within its own call. A scope that tests false means nothing is sent and the
            // call fails as invalidated.
            BusLink::CallScope scope(*m_link);
            if (!scope) {
                failure = invalidatedError();
            } else {
                try {
                    send();
                } catch (const sdbus::Error& e) {
                    failure = XPCError{e.getName(), e.getMessage()};
                }
            }
        }
        if (!failure) return true;
        // Asked before the error handler: once it accepts the error, the caller sees an answered
        // call and the handler stays silent.
        if (answers && answers(*failure)) return true;
        if (m_errorHandler) m_errorHandler(*failure);
        return false;
    }

    std::shared_ptr<BusLink> m_link;
    XPCErrorHandler m_errorHandler;
};

/// A proxy whose every call reports one error.
class DeadProxy final : public AgentCommunication {
public:
    DeadProxy(XPCErrorHandler handler, XPCError error) : m_handler(std::move(handler)), m_error(std::move(error)) {}
    void registerClientWith(const std::string&, std::function<void()>) override { fail(); }
    void updateSharedDefaultsWith(PropertyDictionary, DefaultsUpdateReply) override { fail(); }
    void updateGeoDefaults(std::function<void(std::optional<std::string>)>) override { fail(); }
    void agentState(std::function<void(std::string)>) override { fail(); }
    void reloadCloud(std::function<void()>) override { fail(); }
    void sharedDefaults(std::function<void(std::optional<PropertyDictionary>)>) override { fail(); }

private:
    void fail() {
        if (m_handler) m_handler(m_error);
    }
    XPCErrorHandler m_handler;
    XPCError m_error;
};

} // namespace

/// The bus glue of the app's object: turns the daemon's calls into calls on the exported object.
class XPCServiceConnection::Exported final : public sdbus::AdaptorInterfaces<GeneratedClientAdaptor> {
public:
    Exported(XPCServiceConnection& owner, sdbus::IConnection& connection)
        : AdaptorInterfaces(connection, kClientObjectPath), m_owner(owner) {
        registerAdaptor();
        // Follow who owns the daemon's name: only that peer may call the app, and its departure interrupts us.
        const std::string rule = "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                 "member='NameOwnerChanged',arg0='" +
                                 owner.m_serviceName + "'";
        // The callback captures this, which holds because the slot is a member: destroying this
        // object drops the slot and ends the match.
        m_ownerWatch = connection.addMatch(rule, [this](sdbus::Message& message) {
            std::string name, oldOwner, newOwner;
            try {
                // The signal carries the name, its old owner and its new owner; an empty new owner
                // means that nobody holds the name now. A message that does not have this shape is
                // ignored and the known owner stays.
                message >> name >> oldOwner >> newOwner;
            } catch (const sdbus::Error&) {
                return;
            }
            if (name == m_owner.m_serviceName) m_owner.serviceOwnerChanged(newOwner);
        });
    }
    // Unregistering comes first, while the members that a served call uses still exist.
    ~Exported() { unregisterAdaptor(); }

private:
    /// The exported object, after checking that the caller is the daemon; otherwise the call is answered with
    /// an error (thrown to the bus glue, which turns it into the error reply).
    std::shared_ptr<ClientCommunication> target() {
        const auto* message = getObject().getCurrentlyProcessedMessage();
        // acceptsCallFrom() takes and releases m_mutex itself, so it has to run before the lock
        // below; the mutex is not recursive.
        if (!message || !m_owner.acceptsCallFrom(message->getSender())) {
            throw sdbus::Error(xpc_errors::accessDenied, "Only the filter daemon may call this object");
        }
        std::lock_guard lock(m_owner.m_mutex);
        if (!m_owner.m_exportedObject) throw sdbus::Error(xpc_errors::unknownObject, "Nothing is exported");
        // Returned as a shared pointer, so the object survives the call being served even if
        // setExportedObject() replaces it meanwhile. The lock ends here, leaving the object free
        // to call back into the connection.
        return m_owner.m_exportedObject;
    }

    static PropertyDictionary decode(const std::map<std::string, sdbus::Variant>& values) {
        auto decoded = decodePropertyDictionary(values);
        if (!decoded) throw sdbus::Error(xpc_errors::invalidArgs, "Bad defaults: " + decoded.error());
        return std::move(*decoded);
    }

    void promptUserWithAboutFlow(const std::map<std::string, std::string>& flow, const std::string& domain,
                                 const std::string& processName, const std::string& type, const std::string& id,
                                 const double& epoch) override {
        target()->promptUserWithAboutFlow(flow, domain, processName, type, id, epoch);
    }
    void updateProtectionStatus(const bool& active) override { target()->updateProtectionStatus(active); }
    void updateRulesStatus(const bool& updated) override { target()->updateRulesStatus(updated); }
    void updateEventLogDefaults(const std::string& eventLog) override { target()->updateEventLogDefaults(eventLog); }
    void updateGeoDataDefaults(const std::string& geoLog) override { target()->updateGeoDataDefaults(geoLog); }
    void sendDefaultsToClientWith(const std::map<std::string, sdbus::Variant>& defaults) override {
        // The caller is checked before its arguments are decoded, so a stranger gets AccessDenied
        // whatever it sent.
        auto object = target();
        object->sendDefaultsToClientWith(decode(defaults));
    }
    void updateSettingsInClientWith(const std::map<std::string, sdbus::Variant>& settings) override {
        auto object = target();
        object->updateSettingsInClientWith(decode(settings));
    }

    XPCServiceConnection& m_owner;
    sdbus::Slot m_ownerWatch;
};

XPCServiceConnection::XPCServiceConnection(BusAddress bus, std::string machServiceName)
    : m_bus(std::move(bus)), m_serviceName(std::move(machServiceName)) {}

XPCServiceConnection::~XPCServiceConnection() {
    invalidate();
}

void XPCServiceConnection::setExportedObject(std::shared_ptr<ClientCommunication> object) {
    std::lock_guard lock(m_mutex);
    m_exportedObject = std::move(object);
}

void XPCServiceConnection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(m_mutex);
    m_interruptionHandler = std::move(handler);
}

void XPCServiceConnection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(m_mutex);
    m_invalidationHandler = std::move(handler);
}

// The value is read once, when resume() opens the link; a later change does not reach a link that
// is already open.
void XPCServiceConnection::setCallTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(m_mutex);
    m_callTimeout = timeout;
}

std::optional<XPCError> XPCServiceConnection::resume() {
    // m_mutex is taken on the bus thread while it serves a call (holding the bus library's lock), so it is
    // never held here while calling into the library.
    std::lock_guard lifecycle(m_lifecycleMutex);
    std::optional<std::chrono::milliseconds> callTimeout;
    {
        // An invalidated connection cannot be resumed again, and a second resume() while a link is
        // held succeeds without doing anything.
        std::lock_guard lock(m_mutex);
        if (!m_valid) return invalidatedError();
        if (m_link) return std::nullopt;
        callTimeout = m_callTimeout;
    }
    auto opened = BusLink::open(m_bus, callTimeout);
    if (auto* error = std::get_if<XPCError>(&opened)) return *error;
    auto link = std::get<std::shared_ptr<BusLink>>(std::move(opened));
    // Declared after the link, so when a later step fails the glue is destroyed before the link it
    // is registered on. The members are still untouched then, and resume() can be tried again.
    std::unique_ptr<Exported> exported;
    std::string owner;
    try {
        auto& bus = link->connection();
        // The ownership watch is installed before the current owner is asked for. In the other
        // order, a daemon that took the name between the two steps would go unnoticed and its
        // calls would be refused.
        exported = std::make_unique<Exported>(*this, bus);
        auto busProxy = sdbus::createProxy(bus, kBusName, kBusPath);
        try {
            busProxy->callMethod("GetNameOwner")
                .onInterface(kBusName)
                .withArguments(m_serviceName)
                .storeResultsTo(owner);
        } catch (const sdbus::Error&) {
            // An empty owner matches no sender, so every incoming call is refused until an
            // ownership signal names the daemon.
            owner.clear(); // the daemon is not there yet
        }
    } catch (const sdbus::Error& e) {
        return XPCError{e.getName(), "Cannot connect to " + m_serviceName + ": " + e.getMessage()};
    }
    {
        // Stored before the loop starts, so the first call served already finds the owner to
        // compare with, and a later ownership signal overwrites this answer rather than the
        // reverse.
        std::lock_guard lock(m_mutex);
        m_serviceOwner = owner;
        m_link = link;
        m_exported = std::move(exported);
    }
    // The callback captures a copy of the bus description and not this, so it does not depend on
    // the connection still existing.
    link->startLoop([bus = m_bus.description()](const std::string& why) {
        // Survivable: the calls made from now on report their failure, and the app connects again when told to.
        oslog::defaultLog().error("XPC: lost the bus connection (%{public}@): %{public}@", bus, why);
    });
    return std::nullopt;
}

void XPCServiceConnection::invalidate() {
    std::lock_guard lifecycle(m_lifecycleMutex);
    std::shared_ptr<BusLink> link;
    std::unique_ptr<Exported> exported;
    std::function<void()> handler;
    {
        // Everything is moved out under the lock and torn down after it, because a call being
        // served may need m_mutex to finish. Clearing m_valid here makes a second invalidate()
        // return at once, so the handler runs at most once.
        std::lock_guard lock(m_mutex);
        if (!m_valid) return;
        m_valid = false;
        link = std::move(m_link);
        exported = std::move(m_exported);
        handler = std::move(m_invalidationHandler);
        m_invalidationHandler = nullptr;
    }
    // The link closes before the glue goes, since calls still being served run through the glue
    // and its reference to this connection.
    if (link) link->close();
    exported.reset();
    // m_mutex is free here, so the handler may use isValid() or the setters. m_lifecycleMutex is
    // still held, so it must not call resume() or invalidate().
    if (handler) handler();
}

bool XPCServiceConnection::isValid() const {
    std::lock_guard lock(m_mutex);
    return m_valid;
}

std::unique_ptr<AgentCommunication> XPCServiceConnection::remoteObjectProxy(XPCErrorHandler errorHandler) {
    std::shared_ptr<BusLink> link;
    {
        std::lock_guard lock(m_mutex);
        link = m_link;
    }
    if (!link) {
        // Not resumed, or invalidated: a proxy whose every call reports the invalid connection.
        return std::make_unique<DeadProxy>(std::move(errorHandler), invalidatedError());
    }
    try {
        // The handler is copied, not moved, because the catch below still needs it when building
        // the proxy fails. The proxy shares ownership of the link, so it may outlive this
        // connection; after invalidation its calls report an error.
        return std::make_unique<RemoteAgent>(std::move(link), m_serviceName, errorHandler);
    } catch (const sdbus::Error& e) {
        return std::make_unique<DeadProxy>(std::move(errorHandler), XPCError{e.getName(), e.getMessage()});
    }
}

std::string XPCServiceConnection::uniqueName() const {
    std::shared_ptr<BusLink> link;
    {
        std::lock_guard lock(m_mutex);
        link = m_link;
    }
    if (!link) return {};
    try {
        return link->connection().getUniqueName();
    } catch (const sdbus::Error&) {
        return {};
    }
}

// Only a departure interrupts. If the name passes straight from ":1.5" to ":1.9", the new owner is
// stored and no handler runs; if it then passes to "", the handler runs and incoming calls are
// refused until a new owner appears. The handler is copied out so that it runs without m_mutex.
void XPCServiceConnection::serviceOwnerChanged(const std::string& newOwner) {
    std::function<void()> handler;
    {
        std::lock_guard lock(m_mutex);
        m_serviceOwner = newOwner;
        if (newOwner.empty()) handler = m_interruptionHandler;
    }
    if (handler) handler();
}

bool XPCServiceConnection::acceptsCallFrom(const std::string& sender) const {
    std::lock_guard lock(m_mutex);
    // While the daemon is away m_serviceOwner is empty, and a message without a sender would
    // compare equal to it; the first test refuses that case.
    return !sender.empty() && sender == m_serviceOwner;
}

} // namespace tw::platform
