#include "platform/xpc/XPCListener.h"

#include "platform/oslog/OSLog.h"
#include "platform/xpc/BusLink.h"
#include "platform/xpc/PropertyListCodec.h"
#include "xpc/AgentCommunicationAdaptor.h"

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>

namespace tw::platform {

namespace {

using GeneratedAgentAdaptor = com::tarnwick::macos::agent::AgentCommunication_adaptor;

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kNameOwnerChangedRule = "type='signal',sender='org.freedesktop.DBus',"
                                              "interface='org.freedesktop.DBus',member='NameOwnerChanged'";
/// Sends to apps are acknowledgements; an app that does not answer within this time counts as failed.
constexpr std::chrono::milliseconds kCallTimeout{10000};

/// A reply that is answered exactly once: a reply function that is dropped unanswered answers the caller with
/// a no-reply error, so a caller never waits for its timeout because of a lost reply.
template <typename... Results> class PendingReply {
public:
    PendingReply(std::shared_ptr<BusLink> link, sdbus::Result<Results...>&& result)
        : m_link(std::move(link)), m_result(std::move(result)) {}
    ~PendingReply() { fail(XPCError{xpc_errors::noReply, "The call was dropped without a reply"}); }

    void reply(const Results&... results) {
        if (m_done.exchange(true)) return;
        try {
            m_result.returnResults(results...);
        } catch (const sdbus::Error&) {
            // The caller is gone; nobody is waiting for this reply.
        }
    }
    void fail(const XPCError& error) {
        if (m_done.exchange(true)) return;
        try {
            m_result.returnError(sdbus::Error(error.name, error.message));
        } catch (const sdbus::Error&) {
        }
    }

private:
    std::shared_ptr<BusLink> m_link; // keeps the connection open for the reply
    sdbus::Result<Results...> m_result;
    std::atomic<bool> m_done{false};
};

template <typename... Results>
std::shared_ptr<PendingReply<Results...>> pending(const std::shared_ptr<BusLink>& link,
                                                  sdbus::Result<Results...>&& result) {
    return std::make_shared<PendingReply<Results...>>(link, std::move(result));
}

} // namespace

/// The bus glue: turns calls on the daemon's object into calls on the peer's exported object.
class XPCListener::Service final : public sdbus::AdaptorInterfaces<GeneratedAgentAdaptor> {
public:
    Service(XPCListener& owner, std::shared_ptr<BusLink> link)
        : AdaptorInterfaces(link->connection(), kAgentObjectPath), m_owner(owner), m_link(std::move(link)),
          m_bus(sdbus::createProxy(m_link->connection(), kBusName, kBusPath)) {
        registerAdaptor();
        m_nameWatch = m_link->connection().addMatch(kNameOwnerChangedRule, [this](sdbus::Message& message) {
            std::string name, oldOwner, newOwner;
            try {
                message >> name >> oldOwner >> newOwner;
            } catch (const sdbus::Error&) {
                return;
            }
            if (!name.empty() && name.front() == ':' && newOwner.empty()) m_owner.peerLeft(name);
        });
    }
    ~Service() { unregisterAdaptor(); }

    /// The process id of a peer as the bus daemon knows it; runs on the bus thread.
    std::optional<pid_t> processOf(const std::string& peer) {
        try {
            std::uint32_t pid = 0;
            m_bus->callMethod("GetConnectionUnixProcessID")
                .onInterface(kBusName)
                .withArguments(peer)
                .storeResultsTo(pid);
            if (pid > 0) return static_cast<pid_t>(pid);
        } catch (const sdbus::Error&) {
            // The peer left already, or the bus cannot tell (another pid namespace).
        }
        return std::nullopt;
    }

private:
    /// The exported object that serves the current call's sender, or none after answering the call with the
    /// reason (refused peer, invalidated connection, no exported object).
    template <typename Reply> std::shared_ptr<AgentCommunication> target(Reply& reply) {
        const auto* message = getObject().getCurrentlyProcessedMessage();
        const std::string sender = message ? message->getSender() : std::string();
        auto connection = sender.empty() ? nullptr : m_owner.connectionFor(sender, *this);
        if (!connection) {
            reply->fail({xpc_errors::accessDenied, "The caller is not allowed to use this service"});
            return nullptr;
        }
        if (!connection->isValid()) {
            reply->fail(invalidatedError());
            return nullptr;
        }
        auto object = connection->exportedObject();
        if (!object) reply->fail({xpc_errors::unknownObject, "Nothing is exported to this caller"});
        return object;
    }

    void registerClientWith(sdbus::Result<>&& result, std::string clientIdentifier) override {
        auto reply = pending(m_link, std::move(result));
        if (auto object = target(reply)) object->registerClientWith(clientIdentifier, [reply] { reply->reply(); });
    }

    void updateSharedDefaultsWith(sdbus::Result<bool>&& result,
                                  std::map<std::string, sdbus::Variant> defaults) override {
        auto reply = pending(m_link, std::move(result));
        auto object = target(reply);
        if (!object) return;
        auto decoded = decodePropertyDictionary(defaults);
        if (!decoded) {
            reply->fail({xpc_errors::invalidArgs, "Bad defaults: " + decoded.error()});
            return;
        }
        object->updateSharedDefaultsWith(std::move(*decoded), [reply](bool updated, const std::string& reason) {
            if (updated) {
                reply->reply(true);
            } else {
                // The reply's one Bool cannot carry the reason; the error can, and every peer understands it.
                reply->fail({xpc_errors::defaultsNotApplied, reason});
            }
        });
    }

    void updateGeoDefaults(sdbus::Result<bool, std::string>&& result) override {
        auto reply = pending(m_link, std::move(result));
        if (auto object = target(reply)) {
            object->updateGeoDefaults([reply](std::optional<std::string> geoLog) {
                reply->reply(geoLog.has_value(), geoLog.value_or(std::string()));
            });
        }
    }

    void agentState(sdbus::Result<std::string>&& result) override {
        auto reply = pending(m_link, std::move(result));
        if (auto object = target(reply)) object->agentState([reply](std::string state) { reply->reply(state); });
    }

    void sharedDefaults(sdbus::Result<std::map<std::string, sdbus::Variant>>&& result) override {
        auto reply = pending(m_link, std::move(result));
        if (auto object = target(reply)) {
            object->sharedDefaults([reply](std::optional<PropertyDictionary> defaults) {
                if (!defaults) {
                    reply->fail({xpc_errors::failed, "The daemon keeps no defaults suite"});
                    return;
                }
                reply->reply(encodePropertyDictionary(*defaults));
            });
        }
    }

    void reloadCloud(sdbus::Result<>&& result) override {
        auto reply = pending(m_link, std::move(result));
        if (auto object = target(reply)) object->reloadCloud([reply] { reply->reply(); });
    }

    XPCListener& m_owner;
    std::shared_ptr<BusLink> m_link;
    std::unique_ptr<sdbus::IProxy> m_bus;
    sdbus::Slot m_nameWatch;
};

XPCListener::XPCListener(BusAddress bus, std::string machServiceName)
    : m_bus(std::move(bus)), m_serviceName(std::move(machServiceName)) {}

XPCListener::~XPCListener() {
    invalidate();
}

void XPCListener::setDelegate(XPCListenerDelegate* delegate) {
    std::lock_guard lock(m_mutex);
    m_delegate = delegate;
}

void XPCListener::addObjectFactory(ObjectFactory factory) {
    std::lock_guard lifecycle(m_lifecycleMutex);
    m_factories.push_back(std::move(factory));
}

std::optional<XPCError> XPCListener::resume() {
    if (auto error = open()) return error;
    std::lock_guard lock(m_reconnectMutex);
    m_stopping = false;
    if (!m_reconnector.joinable()) m_reconnector = std::thread([this] { reconnect(); });
    return std::nullopt;
}

std::optional<XPCError> XPCListener::open() {
    // Serialises opening and closing. m_mutex itself is never held while calling into the bus library:
    // the bus thread holds the library's lock while it serves a call, and serving takes m_mutex.
    std::lock_guard lifecycle(m_lifecycleMutex);
    if (isListening()) return std::nullopt;
    auto opened = BusLink::open(m_bus, kCallTimeout);
    if (auto* error = std::get_if<XPCError>(&opened)) return *error;
    auto link = std::get<std::shared_ptr<BusLink>>(std::move(opened));
    std::unique_ptr<Service> service;
    std::vector<std::shared_ptr<void>> objects;
    try {
        service = std::make_unique<Service>(*this, link);
        for (auto& factory : m_factories)
            objects.push_back(factory(link->connection()));
        link->connection().requestName(m_serviceName);
    } catch (const sdbus::Error& e) {
        return XPCError{e.getName(), "Cannot serve " + m_serviceName + ": " + e.getMessage()};
    }
    {
        std::lock_guard lock(m_mutex);
        m_link = link;
        m_service = std::move(service);
        m_objects = std::move(objects);
    }
    link->startLoop([this](const std::string& why) { busLost(why); });
    return std::nullopt;
}

void XPCListener::busLost(const std::string& why) {
    // On the dead link's loop thread: the reconnecting thread does the rest.
    oslog::defaultLog().error("XPC: the listener lost the %{public}@ (%{public}@); connecting again",
                              m_bus.description(), why);
    std::lock_guard lock(m_reconnectMutex);
    m_lost = true;
    m_reconnectWake.notify_all();
}

void XPCListener::reconnect() {
    std::unique_lock lock(m_reconnectMutex);
    for (;;) {
        m_reconnectWake.wait(lock, [this] { return m_stopping || m_lost; });
        if (m_stopping) return;
        m_lost = false;
        lock.unlock();
        close();
        lock.lock();
        while (!m_stopping) {
            lock.unlock();
            auto error = open();
            lock.lock();
            if (!error) {
                oslog::defaultLog().notice("XPC: listening on the %{public}@ again", m_bus.description());
                break;
            }
            m_reconnectWake.wait_for(lock, std::chrono::seconds(1), [this] { return m_stopping; });
        }
    }
}

void XPCListener::invalidate() {
    std::thread reconnector;
    {
        std::lock_guard lock(m_reconnectMutex);
        m_stopping = true;
        m_reconnectWake.notify_all();
        reconnector = std::move(m_reconnector);
    }
    if (reconnector.joinable()) reconnector.join();
    close();
}

void XPCListener::close() {
    std::lock_guard lifecycle(m_lifecycleMutex);
    std::shared_ptr<BusLink> link;
    std::unique_ptr<Service> service;
    std::vector<std::shared_ptr<void>> objects;
    std::map<std::string, std::shared_ptr<XPCConnection>> peers;
    {
        std::lock_guard lock(m_mutex);
        link = std::move(m_link);
        service = std::move(m_service);
        objects.swap(m_objects);
        peers.swap(m_peers);
    }
    if (!link) return;
    try {
        link->connection().releaseName(m_serviceName);
    } catch (const sdbus::Error&) {
    }
    link->close();
    service.reset(); // after the loop stopped: no call is being served any more
    objects.clear();
    for (auto& [name, connection] : peers) {
        if (connection) connection->invalidate();
    }
}

bool XPCListener::isListening() const {
    std::lock_guard lock(m_mutex);
    return m_link != nullptr;
}

std::string XPCListener::uniqueName() const {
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

std::shared_ptr<XPCConnection> XPCListener::connectionFor(const std::string& sender, Service& service) {
    XPCListenerDelegate* delegate = nullptr;
    std::shared_ptr<BusLink> link;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_peers.find(sender); it != m_peers.end()) return it->second;
        delegate = m_delegate;
        link = m_link;
    }
    if (!link) return nullptr;
    // A new peer: ask the bus for its process, then let the delegate vet it. Both run on the bus thread, so
    // this peer's later calls (and its NameOwnerChanged) wait until the verdict is filed.
    auto connection = std::make_shared<XPCConnection>(link, sender, service.processOf(sender));
    const bool accepted = delegate != nullptr && delegate->shouldAcceptNewConnection(connection);
    {
        std::lock_guard lock(m_mutex);
        m_peers[sender] = accepted ? connection : nullptr;
    }
    if (!accepted) {
        connection->invalidate();
        return nullptr;
    }
    return connection;
}

void XPCListener::peerLeft(const std::string& peerName) {
    std::shared_ptr<XPCConnection> connection;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_peers.find(peerName);
        if (it == m_peers.end()) return;
        connection = std::move(it->second);
        m_peers.erase(it);
    }
    if (connection) connection->invalidate();
}

} // namespace tw::platform
