/*
 * Keeps one connection to the extension and passes what it learns to StatusManager. connect waits
 * on a main-thread timer, then openConnection replaces the old connection on the worker, starts
 * the presence watch and goes back to the main thread for a second timer, after which
 * registerClient and askAgentState run on the worker. The connection and the watch are touched
 * only on the worker, so callbacks from other threads either queue work there or go through
 * setStatus, which takes calls from any thread.
 */
#include "TarnwickHelper/core/HelperXPC.h"

#include "TarnwickHelper/core/AgentPresence.h"
#include "TarnwickHelper/core/HelperLogger.h"
#include "platform/xpc/XPCServiceConnection.h"
#include "shared/AgentState.h"

#include <QCoreApplication>
#include <QTimer>

#include <future>

namespace tw::helper {

namespace {

const oslog::Logger& log() {
    return helperLogger();
}

} // namespace

HelperXPC::HelperXPC(StatusManager& status, Options options, QObject* parent)
    : QObject(parent), m_status(status), m_options(std::move(options)) {}

HelperXPC::~HelperXPC() {
    // The connection and the watch belong to the worker, so they are taken down there and not on
    // the destroying thread; the queue is shut down only after this work was handed to it.
    m_worker.async([this] {
        if (m_connection) m_connection->invalidate();
        m_connection.reset();
        m_presence.reset();
    });
    m_worker.shutdown();
}

HelperXPC& HelperXPC::shared() {
    // Allocated once and never deleted, so the destructor does not run for this client. The move
    // to the application's thread makes the timers fire there even if the first call came from
    // another thread.
    static HelperXPC* client = [] {
        auto* c = new HelperXPC(StatusManager::shared(), Options{});
        if (auto* app = QCoreApplication::instance()) c->moveToThread(app->thread());
        return c;
    }();
    return *client;
}

void HelperXPC::connect() {
    // Calls are not merged: two within the pause queue two openings, and the second replaces the
    // connection the first one made.
    log().info("Helper XPC: Attempting to connect to agent");
    // The pause is a timer: the main thread goes on serving the desktop meanwhile.
    QTimer::singleShot(m_options.connectPause, this, [this] { m_worker.async([this] { openConnection(); }); });
}

void HelperXPC::requestAgentState() {
    m_worker.async([this] { askAgentState(); });
}

void HelperXPC::drainForTesting() {
    m_worker.drain();
}

std::string HelperXPC::connectionNameForTesting() {
    std::promise<std::string> name;
    auto answer = name.get_future();
    // The promise lives on this stack and is captured by reference, which works because get()
    // below blocks until the worker has set it. Called on the worker itself, this would wait for
    // ever.
    m_worker.async([this, &name] { name.set_value(m_connection ? m_connection->uniqueName() : std::string()); });
    return answer.get();
}

void HelperXPC::openConnection() {
    if (m_connection) {
        log().info("Helper XPC: Invalidating existing connection");
        auto old = std::move(m_connection);
        // Cleared before invalidate, so an interruption reported for the old connection no longer
        // matches its number and cannot turn the status false. Numbers start at 1, so 0 matches no
        // connection.
        m_currentConnection = 0;
        old->invalidate();
    }
    m_hasConnection = false;

    // Each attempt takes a new number, a failed one too. If connection 1 was replaced by 2, a late
    // interruption of 1 compares 2 with its captured 1 and leaves the status alone.
    const std::uint64_t number = ++m_connectionsMade;
    auto connection = std::make_shared<platform::XPCServiceConnection>(m_options.bus, m_options.machServiceName);
    connection->setCallTimeout(m_options.callTimeout);
    // The connection never outlives this object (the destructor invalidates it on this thread first).
    connection->setExportedObject(std::shared_ptr<platform::ClientCommunication>(std::shared_ptr<void>(), this));
    connection->setInvalidationHandler([] { log().info("Helper XPC: Connection invalidated"); });
    connection->setInterruptionHandler([this, number] {
        log().info("Helper XPC: Connection interrupted");
        // The extension left the bus: nothing filters now, so the helper must not go on saying "Protected".
        if (m_currentConnection.load() == number) m_status.setStatus(false);
    });

    log().info("Helper XPC: resuming XPC connection");
    // On failure m_connection stays null and m_hasConnection false. Nothing here tries again; the
    // next attempt comes with another connect().
    if (auto error = connection->resume()) {
        log().error("Helper XPC: Failed to connect to agent");
        log().error("Helper XPC: %{public}s", error->description());
        return;
    }
    m_connection = connection;
    m_currentConnection = number;
    m_hasConnection = true;
    log().info("Helper XPC: Connection resumed");
    watchAgentPresence();

    // Registration, then the first state request, both on the connection made here.
    QMetaObject::invokeMethod(
        this,
        [this, connection] {
            // The timer is started on this object's thread, because it needs that thread's event
            // loop. The captured connection stays alive through the delay and is the one
            // registered, even if a newer one has become current; askAgentState reads m_connection
            // when it runs.
            QTimer::singleShot(m_options.registrationDelay, this, [this, connection] {
                m_worker.async([this, connection] {
                    registerClient(connection);
                    askAgentState();
                });
            });
        },
        Qt::QueuedConnection);
}

void HelperXPC::registerClient(const std::shared_ptr<platform::XPCServiceConnection>& connection) {
    auto proxy = connection->remoteObjectProxy([](const platform::XPCError& error) {
        log().error("Failed to register client with agent: %s", error.description());
    });
    if (!proxy) {
        log().error("Failed to cast register client remote object proxy");
        return;
    }
    proxy->registerClientWith(kClientIdentifier, nullptr);
}

void HelperXPC::askAgentState() {
    if (!m_connection) {
        log().error("Failed to create a remote object proxy for the provider");
        return;
    }
    auto proxy = m_connection->remoteObjectProxy(
        [](const platform::XPCError& error) { log().error("Error creating provider proxy: %@", error.description()); });
    if (!proxy) {
        log().error("Failed to create a remote object proxy for the provider");
        return;
    }
    proxy->agentState([this](std::string text) {
        // An empty answer carries no state: the status stays as it was, without a log line.
        if (text.empty()) return;
        auto state = AgentState::decode(text);
        if (!state) {
            // Only the extension may answer on its name, but an answer that is not a state changes nothing.
            log().error("Helper XPC: Ignoring an agent state that cannot be read (%{public}s)",
                        state.error().description());
            return;
        }
        log().info("Initial State Changed: %{bool}d", state->active);
        m_status.setStatus(state->active);
    });
}

void HelperXPC::watchAgentPresence() {
    // The watch has its own bus connection and follows the service name, so one serves every later
    // connection of this client. If it could not be made, m_presence stays null and the next
    // successful openConnection tries again.
    if (m_presence) return;
    std::string why;
    m_presence = AgentPresence::watch(
        m_options.bus, m_options.machServiceName,
        [this](const std::string& newOwner) { agentOwnerChanged(newOwner); }, &why);
    if (!m_presence) log().error("Helper XPC: Cannot follow the agent on the bus: %{public}s", why);
}

void HelperXPC::agentOwnerChanged(const std::string& newOwner) {
    if (newOwner.empty()) return; // the connection's interruption handler deals with a departure
    // The watch reports on its own bus thread, hence the hop to the worker, where m_connection may
    // be read. A missing or invalid connection is not replaced here; that is left to connect().
    m_worker.async([this] {
        if (!m_connection || !m_connection->isValid()) return;
        log().info("Helper XPC: Agent is back, registering again");
        registerClient(m_connection);
        askAgentState();
    });
}

void HelperXPC::promptUserWithAboutFlow(const std::map<std::string, std::string>&, const std::string&,
                                        const std::string&, const std::string&, const std::string&, double) {}

// The extension's call arrives on the connection's bus thread; setStatus queues the value for the
// main thread, so no lock is needed here.
void HelperXPC::updateProtectionStatus(bool active) {
    log().info("Helper: Agent State: %{bool}d", active);
    m_status.setStatus(active);
}

void HelperXPC::updateRulesStatus(bool) {}
void HelperXPC::updateEventLogDefaults(const std::string&) {}
void HelperXPC::updateGeoDataDefaults(const std::string&) {}
void HelperXPC::sendDefaultsToClientWith(const platform::PropertyDictionary&) {}
void HelperXPC::updateSettingsInClientWith(const platform::PropertyDictionary&) {}

} // namespace tw::helper
