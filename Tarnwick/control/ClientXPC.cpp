/*
 * Keeps the app's connection to the filter extension and carries calls both ways. Outgoing calls
 * pass through the suite writer and then a worker, so they follow the suite writes queued before
 * them; incoming ones enter an inbox on the bus thread and are handled on the main thread.
 * Connecting runs in delayed steps: connect, resume, register, then either push the app's settings
 * or, while the app lacks its own lists, take the extension's first. The current connection is
 * guarded by a mutex, and queued calls hold their own reference to the connection they were made
 * for.
 */
#include "Tarnwick/control/ClientXPC.h"

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/common/MainQueue.h"
#include "Tarnwick/common/SharedDefaultsSync.h"
#include "Tarnwick/common/SuiteWriter.h"
#include "Tarnwick/control/EventLogService.h"
#include "Tarnwick/control/Firewall.h"
#include "shared/SharedDefaults.h"

#include <QPointer>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <deque>
#include <set>

namespace tw::app {

using namespace std::chrono_literals;
using platform::PropertyDictionary;
using platform::PropertyValue;

namespace {

const oslog::Logger& log() {
    return appLogger();
}

// Applied three times on the way up: before the first try, between the try and connect(), and
// between connect() and registration. A start with the filter enabled therefore registers after
// about 1.5 seconds at the earliest.
constexpr auto kConnectionDelay = 500ms;
/// How long one turn of the main thread may spend on the extension's calls before it lets others run.
constexpr auto kInboxSlice = 8ms;

double systemNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string describe(const platform::XPCError& error) {
    return error.message.empty() ? error.name : error.message;
}

/// Makes one call with a proxy of the connection (on the client's worker); a failure's description goes to
/// `logError` on the main thread.
void callAgent(platform::XPCServiceConnection& connection, const std::function<void(const std::string&)>& logError,
               const std::function<void(platform::AgentCommunication&)>& call) {
    // The error is turned into text before the hop, so nothing of the error object has to outlive
    // the handler. The handler owns a copy of `logError`, because it can run after this function
    // has returned.
    auto proxy = connection.remoteObjectProxy([logError](const platform::XPCError& error) {
        MainQueue::async([logError, text = describe(error)] { logError(text); });
    });
    call(*proxy);
}

// Guards g_sharedHooks, which shared() copies once when it builds the instance. Hooks set after
// that do not reach the existing client.
std::mutex g_sharedMutex;
ClientXPC::Hooks g_sharedHooks;

/// An allow or deny list taken from the extension, with the entries the app added meanwhile (by type and
/// expression) after the extension's own; the extension's text as it is when either side cannot be read.
std::string withEntriesAddedMeanwhile(const std::string& theirs, const std::optional<std::string>& ours) {
    if (!ours) return theirs;
    // With exceptions switched off, text that does not parse gives a discarded value. That is no
    // array, so the check below catches broken text and wrong shapes alike.
    auto their = nlohmann::json::parse(theirs, nullptr, false);
    auto our = nlohmann::json::parse(*ours, nullptr, false);
    if (!their.is_array() || !our.is_array()) return theirs;
    // A row's identity, for example type "domain" and domain "a.example" joined by a line break.
    // An object's key holds at least that line break, so an empty key marks a row that is not an
    // object.
    auto keyOf = [](const nlohmann::json& row) {
        if (!row.is_object()) return std::string();
        return row.value("type", std::string()) + "\n" + row.value("domain", std::string());
    };
    std::set<std::string> known;
    for (const auto& row : their)
        known.insert(keyOf(row));
    bool added = false;
    for (const auto& row : our) {
        // The insert both tests and remembers the key, so a row repeated in the app's list is
        // added once. With theirs A, B and ours B, C, C the result is A, B, C.
        if (keyOf(row).empty() || !known.insert(keyOf(row)).second) continue;
        their.push_back(row);
        added = true;
    }
    // With nothing added, the extension's text goes back byte for byte instead of being serialized
    // anew, which could change spacing and key order.
    return added ? their.dump() : theirs;
}

} // namespace

std::string describeFlow(const std::map<std::string, std::string>& flow) {
    if (flow.empty()) return "[:]";
    std::string out = "[";
    for (const auto& [key, value] : flow) {
        if (out.size() > 1) out += ", ";
        out += "\"" + key + "\": \"" + value + "\"";
    }
    return out + "]";
}

// ---------------------------------------------------------------------------------------------------------
// The extension's calls: taken on the bus thread, handled on the main thread in the order they came.

struct ClientXPC::Inbox {
    // Guards `items` and `scheduled` together, as the two have to change in step.
    std::mutex mutex;
    std::deque<std::function<void(ClientXPC&)>> items;
    // True from the post that queues a drain until a drain finds the inbox empty. It keeps at most
    // one drain queued or running, which preserves the order of the calls.
    bool scheduled = false;
    QPointer<ClientXPC> owner; // read on the main thread only

    // Handles items until the inbox is empty or the time slice is used up. The inbox is passed as
    // a shared pointer because it can outlive the client.
    static void drain(const std::shared_ptr<Inbox>& inbox) {
        const auto until = std::chrono::steady_clock::now() + kInboxSlice;
        for (;;) {
            std::function<void(ClientXPC&)> item;
            {
                // Held just long enough to take one item. The item runs unlocked, so the bus
                // thread can go on posting and a handler may post without a deadlock.
                std::lock_guard lock(inbox->mutex);
                if (inbox->items.empty()) {
                    // Cleared under the same lock as the test for empty. Otherwise a post between
                    // the two would see a drain still scheduled, queue none, and leave its item
                    // lying.
                    inbox->scheduled = false;
                    return;
                }
                item = std::move(inbox->items.front());
                inbox->items.pop_front();
            }
            // Once the client is gone the remaining items are taken out and dropped.
            if (ClientXPC* owner = inbox->owner.data()) item(*owner);
            // Checked after the item, so each turn handles at least one and a long backlog makes
            // progress. A single slow item can overrun the 8 ms, since nothing interrupts it.
            if (std::chrono::steady_clock::now() >= until) {
                MainQueue::async([inbox] { drain(inbox); }); // still scheduled: the rest at the next turn
                return;
            }
        }
    }

    // `self` is the owning pointer to this same inbox; the queued drain needs it to keep the inbox
    // alive until it runs.
    void post(const std::shared_ptr<Inbox>& self, std::function<void(ClientXPC&)> item) {
        bool schedule = false;
        {
            std::lock_guard lock(mutex);
            items.push_back(std::move(item));
            schedule = !scheduled;
            scheduled = true;
        }
        // Done outside the lock. Of ten posts made before the drain runs, the first one queues it
        // and the other nine just append.
        if (schedule) MainQueue::async([self] { drain(self); });
    }
};

// Runs on the bus thread and so never touches the client directly: each handler copies its
// arguments into an item that receives the client on the main thread. It holds the inbox and not
// the client, so a connection may keep it after the client is destroyed.
class ClientXPC::Receiver final : public platform::ClientCommunication {
public:
    Receiver(std::shared_ptr<Inbox> inbox, std::function<double()> now) : m_inbox(std::move(inbox)), m_now(now) {}

    void promptUserWithAboutFlow(const std::map<std::string, std::string>& flow, const std::string& domain,
                                 const std::string& processName, const std::string& type, const std::string& id,
                                 double) override {
        // Taken on arrival, so a prompt that waits in the inbox keeps the time it came in. The
        // last parameter of the call is not used for this.
        const double now = m_now ? m_now() : systemNow();
        post([flow, domain, processName, type, id, now](ClientXPC& client) {
            client.prompt(flow, domain, processName, type, id, now);
        });
    }
    void updateProtectionStatus(bool) override {
        // The helper acts on this; the app only notes it.
        post([](ClientXPC&) { log().info("Client: updateProtectionStatus"); });
    }
    void updateRulesStatus(bool updated) override {
        post([updated](ClientXPC& client) {
            log().info("Client: updateRulesStatus");
            if (client.m_hooks.showRulesStatus) client.m_hooks.showRulesStatus(updated);
        });
    }
    void updateEventLogDefaults(const std::string& eventLog) override {
        post([eventLog](ClientXPC& client) {
            log().info("Client: updateEventLogDefaults");
            if (client.m_hooks.reloadEventLog) client.m_hooks.reloadEventLog(eventLog);
        });
    }
    void updateGeoDataDefaults(const std::string& geoLog) override {
        post([geoLog](ClientXPC& client) {
            log().info("Client: updateGeoDataDefaults");
            client.storeGeoLog(geoLog);
        });
    }
    void sendDefaultsToClientWith(const PropertyDictionary& defaults) override {
        post([defaults](ClientXPC& client) { client.mirrorSettings(defaults); });
    }
    void updateSettingsInClientWith(const PropertyDictionary&) override {
        // Part of the protocol; the extension does not send it and the app has nothing to do with it.
    }

private:
    void post(std::function<void(ClientXPC&)> item) { m_inbox->post(m_inbox, std::move(item)); }

    std::shared_ptr<Inbox> m_inbox;
    std::function<double()> m_now;
};

// ---------------------------------------------------------------------------------------------------------

ClientXPC::ClientXPC(AppPlatform& platform, Hooks hooks, QObject* parent)
    : QObject(parent), m_platform(platform), m_hooks(std::move(hooks)), m_inbox(std::make_shared<Inbox>()) {
    // Set before the receiver is made, so that no item can be drained while the inbox has no
    // owner.
    m_inbox->owner = this;
    m_receiver = std::make_shared<Receiver>(m_inbox, m_hooks.now);
    if (const auto& suite = m_platform.groupDefaults) {
        // A value recorded by the platform wins over a look at the suite now, which may already
        // hold lists written by the stores since the start.
        const bool stored =
            m_platform.listsStoredAtStart ? *m_platform.listsStoredAtStart : holdsPolicyLists(suite.get());
        const auto& standard = m_platform.standardDefaults;
        const bool pending = standard && standard->boolean(kListsPendingKey).value_or(false);
        // Either sign is enough. If a first start finds no lists and ends before taking them, the
        // next start may find lists in the suite, but the pending flag still makes it wait.
        m_awaitingLists = !stored || pending;
        // Remembered until done: the stores write their defaults meanwhile, and at the next start the suite would
        // look like the app's own lists.
        if (m_awaitingLists && standard && !pending) {
            SuiteWriter::shared().write(standard,
                                        [](platform::DefaultsSuite& s) { return s.set(kListsPendingKey, true); });
        }
    }
    QPointer<ClientXPC> self(this);
    MainQueue::asyncAfter(kConnectionDelay, [self] {
        if (self) self->tryConnect();
    });
    // startObservingAgentStatus: every change of the filter configuration tries again.
    log().info("Client XPC: Starting to observe agent status");
    m_observer = m_platform.filterManager->addConfigurationObserver([self] {
        // The notification is passed on to the main thread, where m_connectScheduled is read and
        // written without a lock.
        MainQueue::async([self] {
            if (self) self->tryConnect(); // tryConnectOnNotify
        });
    });
}

ClientXPC::~ClientXPC() {
    if (m_observer) m_platform.filterManager->removeConfigurationObserver(*m_observer);
    std::shared_ptr<platform::XPCServiceConnection> connection;
    {
        std::lock_guard lock(m_mutex);
        connection = std::move(m_connection);
    }
    // Goes straight to the worker and not through enqueue(): the shutdown follows at once, and a
    // detour through the suite writer could arrive after it.
    if (connection) m_worker->async([connection] { connection->invalidate(); });
    m_worker->shutdown(); // calls still on their way through the suite writer are dropped
}

ClientXPC& ClientXPC::shared() {
    // Built on the first call and never deleted, so the raw pointer held by the updater below
    // stays valid for the life of the process. Hooks must be set before that first call.
    static ClientXPC* client = [] {
        Hooks hooks;
        {
            std::lock_guard lock(g_sharedMutex);
            hooks = g_sharedHooks;
        }
        // The control layer's own receivers; the stores' reloads come from whoever builds the app.
        if (!hooks.addEvent) hooks.addEvent = [](const EventLog& event) { EventLogService::shared().addEvent(event); };
        if (!hooks.reloadEventLog) {
            hooks.reloadEventLog = [](const std::string& text) { EventLogService::shared().reloadFromDefaults(text); };
        }
        if (!hooks.showRulesStatus) {
            hooks.showRulesStatus = [](bool success) { Firewall::shared().showRulesStatusNotification(success); };
        }
        if (!hooks.showPushRefused) {
            hooks.showPushRefused = [](const std::string& reason) { Firewall::shared().reportPushRefused(reason); };
        }
        auto* c = new ClientXPC(AppPlatform::system(), std::move(hooks));
        installSharedDefaultsUpdater([c] { c->updateSharedDefaults(); });
        return c;
    }();
    return *client;
}

void ClientXPC::setSharedHooks(Hooks hooks) {
    std::lock_guard lock(g_sharedMutex);
    g_sharedHooks = std::move(hooks);
}

// Hands out a shared reference taken under the lock, so the caller's connection stays alive even
// if it is replaced a moment later. Null means not connected.
std::shared_ptr<platform::XPCServiceConnection> ClientXPC::currentConnection() const {
    std::lock_guard lock(m_mutex);
    return m_connection;
}

bool ClientXPC::hasConnection() const {
    return currentConnection() != nullptr;
}

void ClientXPC::drain() {
    // The order matters: jobs in the suite writer hand their calls to the worker. Draining the
    // worker first would miss the calls that the writer has yet to pass on.
    SuiteWriter::shared().drain();
    m_worker->drain();
}

void ClientXPC::enqueue(std::function<void()> work) {
    // Through the suite writer, so that a call goes out after every suite write queued before it.
    SuiteWriter::shared().async(
        [worker = m_worker, work = std::move(work)]() mutable { worker->async(std::move(work)); });
}

// Follows the state of the filter: disabled drops the connection, enabled schedules a fresh one
// even if one exists. Runs on the main thread.
void ClientXPC::tryConnect() {
    if (!m_platform.filterManager->isEnabled()) {
        std::shared_ptr<platform::XPCServiceConnection> connection;
        {
            std::lock_guard lock(m_mutex);
            // Moving the pointer out leaves m_connection null, so new calls find no connection at
            // once, while the invalidation waits its turn behind calls already queued.
            connection = std::move(m_connection);
        }
        if (connection) enqueue([connection] { connection->invalidate(); });
        return;
    }
    if (m_connectScheduled) return; // one connection for a burst of changes
    m_connectScheduled = true;
    QPointer<ClientXPC> self(this);
    MainQueue::asyncAfter(kConnectionDelay, [self] {
        if (!self) return;
        // Reset before connecting, so that a configuration change from here on can schedule
        // another attempt.
        self->m_connectScheduled = false;
        self->connect();
    });
}

void ClientXPC::connect() {
    std::shared_ptr<platform::XPCServiceConnection> old;
    {
        std::lock_guard lock(m_mutex);
        old = std::move(m_connection);
    }
    if (old) {
        log().info("Client: Invalidating existing connection");
        enqueue([old] { old->invalidate(); });
    }
    log().info("Client XPC: attempting to connect");
    auto connection = std::make_shared<platform::XPCServiceConnection>(m_platform.bus, machServiceName);
    // The receiver and both handlers are set before resume() is queued, so the connection is fully
    // equipped when it goes live.
    connection->setExportedObject(m_receiver);
    connection->setInvalidationHandler([] { log().info("Client XPC: connection invalidated"); });
    connection->setInterruptionHandler([] { log().info("Client XPC: connection interrupted"); });
    {
        std::lock_guard lock(m_mutex);
        // Published before it is resumed. Calls made from now on are queued behind the resume
        // below, so they do not reach a connection that has not started.
        m_connection = connection;
    }
    log().info("Client XPC: Resuming connection");
    QPointer<ClientXPC> self(this);
    enqueue([self, connection] {
        if (auto error = connection->resume()) {
            log().error("Client XPC: failed to create xpc connection");
            MainQueue::async([self, connection] {
                if (!self) return;
                std::lock_guard lock(self->m_mutex);
                // The failure is reported a turn later, and by then a newer connection may have
                // taken this one's place. Only the failed one is cleared.
                if (self->m_connection == connection) self->m_connection.reset();
            });
            return;
        }
        log().info("Client XPC: Connection resumed");
    });
    // Registration, then the suite and the cloud reload, once the connection had time to settle.
    MainQueue::asyncAfter(kConnectionDelay, [self, connection] {
        if (!self) return;
        // Sent to the captured connection rather than the current one, so the registration belongs
        // to the connection whose delay has just passed. It is queued before anything
        // startSending() sends.
        self->send(
            connection, [](const std::string& e) { log().error("Failed to register client with agent: %s", e); },
            [](platform::AgentCommunication& agent) { agent.registerClientWith(clientIdentifier, nullptr); });
        self->startSending(connection);
    });
}

// Decides which side's settings go first. The stores are created at once when the app has its
// lists, and otherwise not until the take-back has succeeded; the cloud reload does not depend on
// the lists and is asked for either way.
void ClientXPC::startSending(const std::shared_ptr<platform::XPCServiceConnection>& connection) {
    if (m_awaitingLists) {
        takeListsBack(connection);
        reloadCloud();
        return;
    }
    if (m_hooks.createStores) m_hooks.createStores();
    updateSharedDefaults();
    reloadCloud();
}

// Asks the extension for its settings, mirrors them into the suite, and then lets the app push.
// Every step can fail; each logged failure sets m_takeBackFailed and leaves m_awaitingLists true,
// so the push stays blocked until a later try succeeds.
void ClientXPC::takeListsBack(const std::shared_ptr<platform::XPCServiceConnection>& connection) {
    log().info("Client XPC: taking the filter's lists before sending the app's");
    // Cleared at the start so that true means a finished, failed attempt, and false while waiting
    // means one may be under way.
    m_takeBackFailed = false;
    QPointer<ClientXPC> self(this);
    send(
        connection,
        [self](const std::string& e) {
            log().error("Client XPC: the filter's lists could not be read (%s); the app's suite is not sent", e);
            if (self) self->m_takeBackFailed = true;
        },
        [self, connection](platform::AgentCommunication& agent) {
            agent.sharedDefaults([self, connection](std::optional<PropertyDictionary> defaults) {
                MainQueue::async([self, connection, defaults = std::move(defaults)] {
                    // The reply comes on another thread and is handled a turn later. By then the
                    // client may be gone, or another take-back may have finished the job.
                    if (!self || !self->m_awaitingLists) return;
                    if (self->currentConnection() != connection) return; // a newer connection takes them itself
                    if (!defaults) {
                        log().error("Client XPC: the filter sent no lists; the app's suite is not sent");
                        self->m_takeBackFailed = true;
                        return;
                    }
                    // The final argument, true, keeps allow and deny entries that the user added
                    // while waiting. The callback runs after the stores have reloaded.
                    self->mirrorSettings(
                        *defaults,
                        [self](bool written) {
                            if (!self || !self->m_awaitingLists) return;
                            if (!written) {
                                // Sent now, the app's suite would still lack the filter's lists.
                                log().error("Client XPC: the filter's lists could not be stored; the app's suite is "
                                            "not sent");
                                self->m_takeBackFailed = true;
                                return;
                            }
                            // Has to be cleared before updateSharedDefaults() below, which would
                            // otherwise turn back at its own check and push nothing.
                            self->m_awaitingLists = false;
                            log().info("Client XPC: the app holds the filter's lists");
                            if (const auto& standard = self->m_platform.standardDefaults) {
                                // The flag goes once the lists are stored. If the app ends before
                                // this write, the next start takes the lists again.
                                SuiteWriter::shared().write(
                                    standard, [](platform::DefaultsSuite& s) { return s.remove(kListsPendingKey); });
                            }
                            // Created from the mirrored lists, and before the push, so that suite
                            // writes the stores queue while being created are included in it.
                            if (self->m_hooks.createStores) self->m_hooks.createStores();
                            self->updateSharedDefaults();
                        },
                        true);
                });
            });
        });
}

void ClientXPC::send(const std::shared_ptr<platform::XPCServiceConnection>& connection,
                     std::function<void(const std::string&)> logError,
                     std::function<void(platform::AgentCommunication&)> call) {
    // The job holds the connection, so it can still be used after the client has dropped it.
    enqueue([connection, logError = std::move(logError), call = std::move(call)] {
        callAgent(*connection, logError, call);
    });
}

// Pushes the whole suite to the extension in two steps: the suite is read on the suite writer,
// then sent from the worker. The outcome comes back to the main thread.
void ClientXPC::updateSharedDefaults() {
    auto connection = currentConnection();
    if (!connection) {
        log().error("Failed to cast remote object proxy in shared defaults");
        return;
    }
    if (m_awaitingLists) {
        // The app's suite lacks the lists that the filter holds; sent now, it would wipe them. A take-back that
        // failed (a write refused, a read lost) is tried again: the push follows once the lists are in.
        log().info("Client XPC: the suite waits for the filter's lists");
        // Without a recorded failure an attempt is still running or yet to begin, and a second one
        // would only double it. The request is not lost, as a successful take-back ends in a push.
        if (m_takeBackFailed) takeListsBack(connection);
        return;
    }
    // The suite is read on the suite writer, in its turn: the extension gets every change made before this call.
    SuiteWriter::shared().async([suite = m_platform.groupDefaults, worker = m_worker, connection,
                                 refused = m_hooks.showPushRefused] {
        PropertyDictionary defaults;
        if (suite) defaults = suite->dictionaryRepresentation();
        worker->async([connection, defaults = std::move(defaults), refused]() mutable {
            // The inner function may capture `defaults` and `refused` by reference because
            // callAgent() runs it before returning. The reply comes later and so carries its own
            // copy of `refused`.
            callAgent(
                *connection, [](const std::string& e) { log().error("Failed to update shared defaults: %s", e); },
                [&defaults, &refused](platform::AgentCommunication& agent) {
                    agent.updateSharedDefaultsWith(std::move(defaults), [refused](bool updated, std::string reason) {
                        MainQueue::async([updated, reason = std::move(reason), refused] {
                            // A refusal changes nothing here: the app keeps its settings, the filter its own.
                            if (updated) {
                                log().info("Shared defaults updated: %{bool}d", updated);
                            } else {
                                log().error("Shared defaults refused by the filter: %{public}s", reason);
                                if (refused) refused(reason);
                            }
                        });
                    });
                });
        });
    });
}

void ClientXPC::reloadCloud() {
    auto connection = currentConnection();
    if (!connection) {
        log().error("Failed to cast remote object proxy in cloud reload");
        return;
    }
    send(
        connection, [](const std::string& e) { log().error("Failed to update cloud reload: %s", e); },
        [](platform::AgentCommunication& agent) { agent.reloadCloud(nullptr); });
}

void ClientXPC::updateGeoDefaults() {
    auto connection = currentConnection();
    if (!connection) {
        log().error("Failed to cast remote object proxy in geo data");
        return;
    }
    QPointer<ClientXPC> self(this);
    send(
        connection, [](const std::string& e) { log().error("Error getting geo data from agent: %s", e); },
        [self](platform::AgentCommunication& agent) {
            agent.updateGeoDefaults([self](std::optional<std::string> geoLog) {
                // No log from the extension leaves the stored one as it is, and no reload follows.
                if (!geoLog) return;
                MainQueue::async([self, geoLog] {
                    if (self) self->storeGeoLog(*geoLog);
                });
            });
        });
}

void ClientXPC::teardown() {
    log().info(">>> Tearing Down Client Agent");
    std::shared_ptr<platform::XPCServiceConnection> connection;
    {
        std::lock_guard lock(m_mutex);
        // Taken out under the lock, so later calls find no connection. The invalidation is queued,
        // so calls made earlier keep their place ahead of it.
        connection = std::move(m_connection);
    }
    if (!connection) {
        log().info(">>> completed tearing down xpc connection");
        return;
    }
    enqueue([connection] {
        connection->invalidate();
        log().info(">>> completed tearing down xpc connection");
    });
}

void ClientXPC::storeGeoLog(const std::string& geoLog) {
    // The map's store reads the log back once the suite has it (or has kept the one before).
    SuiteWriter::shared().write(
        m_platform.groupDefaults,
        [geoLog](platform::DefaultsSuite& suite) {
            if (suite.set(SharedDefaults::GeoDataKey, geoLog)) return true;
            log().error("Client: the geo log could not be stored");
            return false;
        },
        [self = QPointer<ClientXPC>(this)](bool) {
            if (self && self->m_hooks.reloadGeoLogs) self->m_hooks.reloadGeoLogs();
        });
}

// Turns a prompt into an event for the event log. A flow without a remote port or address is
// logged and dropped; a type title that is not recognized still gives an event, with
// ThreatType::None.
void ClientXPC::prompt(const std::map<std::string, std::string>& flow, const std::string& domain,
                       const std::string& processName, const std::string& type, const std::string& id, double now) {
    auto port = flow.find("remotePort");
    auto address = flow.find("remoteAddress");
    if (flow.empty() || port == flow.end() || address == flow.end()) {
        log().error("Client: Got a prompt User call without valid flow info: %s", describeFlow(flow));
        return;
    }
    EventLog event;
    event.id = id;
    event.threatType = threatTypeFromTitle(type).value_or(ThreatType::None);
    event.timestamp = now;
    event.hostname = domain;
    event.processName = processName;
    event.ipAddress = address->second;
    event.port = port->second;
    if (m_hooks.addEvent) m_hooks.addEvent(event);
}

// Copies the extension's mirrored keys into the suite. A key is set when its value has the right
// type, removed when the extension lacks it, and left alone when the type is wrong. `then` is told
// whether the write succeeded.
void ClientXPC::mirrorSettings(const PropertyDictionary& defaults, std::function<void(bool)> then,
                               bool keepAddedEntries) {
    std::printf("Client: sendDefaultsToClient\n");
    std::fflush(stdout);
    log().info("Client: sendDefaultsToClient");
    const auto& suite = m_platform.groupDefaults;
    if (!suite) {
        // With no suite there is nothing to write, but the stores still reload and the caller
        // hears of the failure.
        reloadStores();
        if (then) then(false);
        return;
    }
    PropertyDictionary toSet;
    std::vector<std::string> toRemove;
    for (const char* key : kMirroredKeys) {
        auto received = defaults.find(key);
        if (received == defaults.end()) {
            toRemove.push_back(key); // a key the extension lacks ends up absent here too
            continue;
        }
        // One of the mirrored keys holds a date; the others are expected to be strings.
        const bool isDate = std::string_view(key) == SharedDefaults::RulesUpdatedKey;
        const auto wanted = isDate ? PropertyValue::Type::date : PropertyValue::Type::string;
        if (received->second.type() != wanted) {
            // A value of the wrong kind would break the store that reads it: the app keeps its own.
            log().error("Client: sendDefaultsToClient: the extension's %{public}@ is not a %{public}@; the "
                        "app keeps its own",
                        key, isDate ? "date" : "string");
            // The key enters neither toSet nor toRemove, so the write leaves the app's value in
            // place.
            continue;
        }
        toSet[key] = received->second;
    }
    // One write: another reader never sees the suite half mirrored. The stores reload once it is made and every
    // other write queued meanwhile has been answered, so none of them reads the suite half way through an edit.
    SuiteWriter::shared().write(
        suite,
        [toSet = std::move(toSet), toRemove = std::move(toRemove),
         keepAddedEntries](platform::DefaultsSuite& target) mutable {
            if (keepAddedEntries) {
                // Read here, behind every edit queued before: an entry the user added while the lists were
                // being taken is kept.
                for (const char* key : {SharedDefaults::AllowRulesKey, SharedDefaults::DenyRulesKey}) {
                    auto ours = target.string(key);
                    if (auto theirs = toSet.find(key); theirs != toSet.end()) {
                        // The value is known to be a string, since the type check above let no
                        // other kind into toSet for these keys.
                        theirs->second = PropertyValue(withEntriesAddedMeanwhile(*theirs->second.string(), ours));
                    } else if (ours) {
                        // The extension has no such list but the app has one by now, so it is
                        // taken off the removals and kept whole. Without this the user's new
                        // entries would be deleted.
                        std::erase(toRemove, std::string(key));
                    }
                }
            }
            // A failed write is reported through `written`, which stops a waiting take-back from
            // pushing a suite that lacks the lists.
            const bool written = target.update(toSet, toRemove);
            if (!written) log().error("Client: sendDefaultsToClient: the app-group suite could not be written");
            target.synchronize();
            return written;
        },
        [self = QPointer<ClientXPC>(this), then = std::move(then)](bool written) {
            SuiteWriter::shared().whenSettled([self, then, written] {
                if (!self) return;
                // The stores reload even when the write failed, and before `then`, so the callback
                // works with stores that have already read the suite.
                self->reloadStores();
                if (then) then(written);
            });
        });
}

// Tells the stores to read the suite again, in a fixed order with the two rule lists after the
// settings. A hook that is not set is skipped.
void ClientXPC::reloadStores() {
    const auto& suite = m_platform.groupDefaults;
    if (m_hooks.reloadRestrictions) m_hooks.reloadRestrictions();
    if (m_hooks.initializeSettings) m_hooks.initializeSettings();
    if (m_hooks.loadAllowRules) m_hooks.loadAllowRules();
    if (m_hooks.loadDenyRules) m_hooks.loadDenyRules();
    if (m_hooks.loadGeoRules) m_hooks.loadGeoRules();
    if (m_hooks.setRulesUpdate) {
        // The date is read afresh from the defaults, so it reflects what is stored now, not what
        // the extension sent.
        m_hooks.setRulesUpdate(SharedDefaults(suite, m_platform.standardDefaults).rulesUpdated());
    }
}

} // namespace tw::app
