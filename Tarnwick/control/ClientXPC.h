#pragma once

// The app's end of its IPC connection to the filter extension. It connects whenever the filter configuration is
// enabled (0.5 s after it was created or after a change, then 0.5 s more until the connection is made), registers
// the app, sends the app's whole app-group suite and asks for a cloud reload (0.5 s after connecting), and serves
// ClientCommunication: blocked flows, rules results, the extension's event log, geo log and settings. An
// extension that answers the app's first load late (still starting at login, or busy) is no exception: the filter
// manager announces the answer as a change, and the client connects then.
//
// The extension's return is a change like any other (the filter manager announces it once the extension answers
// again, after a crash, a restart or a bus that came back): the client connects anew and registers again, so the
// extension's reports keep reaching the app.
//
// One filter serves every user of the machine, and a push replaces the extension's whole suite. An app that has
// never stored its own lists (a fresh installation, a second user) therefore takes the extension's suite back
// before it sends anything: until it has, the suite is not sent. Allow and deny entries the user added meanwhile
// are kept beside the extension's. The policy stores are built before the first
// push, so the suite sent always holds the lists and the feature settings.
//
// Threads: every outgoing call (connecting, registering, the suite, the cloud reload, the geo log, closing) goes
// to the extension in order on one serial worker, so the main thread never waits on the bus; replies and their
// log lines come back to the main thread. A call passes through the app's suite writer on its way to the worker,
// so it goes out after every suite write queued before it; the suite that is sent is read there, in that turn. The
// extension's calls arrive on the bus thread, are handed to the main thread and answered at once; there they reach the
// event log, the stores and the filter control in the order they came. A burst is handled in slices, so the main thread
// keeps turning.

#include "Tarnwick/control/AppPlatform.h"
#include "platform/xpc/WorkQueue.h"
#include "platform/xpc/XPCServiceConnection.h"
#include "shared/EventLog.h"

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tw::app {

class ClientXPC : public QObject {
    Q_OBJECT

public:
    static constexpr const char* machServiceName = "Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter";
    static constexpr const char* clientIdentifier = "com.tarnwick.macos.agent.client";
    /// The six keys of the app-group suite that the settings mirror takes from the extension.
    static constexpr const char* kMirroredKeys[] = {"WhiteListPrefs", "BlackListPrefs",      "geo_block_prefs",
                                                    "appSettings",    "restrictionSettings", "lastUpdatedRules"};

    /// Where the extension's reports go, all called on the main thread. Hooks left empty do nothing.
    struct Hooks {
        /// A blocked flow (the event log service's addEvent).
        std::function<void(const EventLog&)> addEvent;
        /// The extension's stored event log (the event log service's reloadFromDefaults).
        std::function<void(const std::string&)> reloadEventLog;
        /// A rules download's outcome (the filter control's showRulesStatusNotification).
        std::function<void(bool)> showRulesStatus;
        /// A push of the suite that the extension refused, with its reason (the filter control's
        /// reportPushRefused): the person learns that the change did not take effect.
        std::function<void(const std::string&)> showPushRefused;
        /// The stores' reloads after the settings mirror, called in this order.
        std::function<void()> reloadRestrictions; ///< RestrictionSettings.reload
        std::function<void()> initializeSettings; ///< AppSettings.initializeSettings
        std::function<void()> loadAllowRules;     ///< RulesBase.load of AllowRules
        std::function<void()> loadDenyRules;      ///< RulesBase.load of DenyRules
        std::function<void()> loadGeoRules;       ///< GeoRules.load
        /// AppSettings.rulesUpdate, set last with the formatted date of the last rules update.
        std::function<void(const std::string&)> setRulesUpdate;
        /// After a geo log was stored (LocationManager.reloadGeoLogs).
        std::function<void()> reloadGeoLogs;
        /// The time stamped on a blocked flow (seconds since 1970); the system clock when empty.
        std::function<double()> now;
        /// Builds the policy stores (allow, deny, blocked countries, feature settings), so that the suite holds
        /// their lists before it is first sent. Called at every connection: it builds what is not built yet and
        /// leaves built stores as they are (they load themselves when built).
        std::function<void()> createStores;
    };

    /// Standard-defaults key: set while the app still has to take the extension's lists back.
    static constexpr const char* kListsPendingKey = "FilterListsPending";

    /// Starts the connection cycle: observes the filter configuration at once and tries 0.5 s later.
    ClientXPC(AppPlatform& platform, Hooks hooks, QObject* parent = nullptr);
    /// Closes the connection.
    ~ClientXPC() override;

    /// The app's client, created on first use with the hooks set by setSharedHooks (the app's start-up sets the
    /// stores' before the main window first shows); events go to EventLogService::shared() and rules results to
    /// Firewall::shared() unless set. Installs itself as the stores' way to send the suite.
    static ClientXPC& shared();
    static void setSharedHooks(Hooks hooks);

    /// Sends the app's whole app-group suite (as it is now) to the extension. Any thread.
    void updateSharedDefaults();
    /// Asks the extension for a cloud reload. Any thread.
    void reloadCloud();
    /// Asks the extension for its geo log and stores it. Any thread.
    void updateGeoDefaults();
    /// Closes the connection; the next configuration change tries again.
    void teardown();

    /// Reads whether the filter is enabled (as the filter manager last loaded it): connects 0.5 s later when it is,
    /// else drops the connection. Main thread.
    void tryConnect();
    /// Replaces the connection by a new one. Main thread.
    void connect();

    /// Whether a connection is held (main thread).
    bool hasConnection() const;
    /// Whether the app still waits for the extension's lists before it sends its suite.
    bool awaitingLists() const { return m_awaitingLists; }
    /// Waits until the calls queued so far have gone out and been answered (tests, benchmarks).
    void drain();

private:
    class Receiver;
    struct Inbox;

    std::shared_ptr<platform::XPCServiceConnection> currentConnection() const;
    /// Runs `call` with a proxy of the connection on the worker; a failure's description goes to `logError` on the
    /// main thread.
    void send(const std::shared_ptr<platform::XPCServiceConnection>& connection,
              std::function<void(const std::string&)> logError,
              std::function<void(platform::AgentCommunication&)> call);
    /// Queues work for the worker behind every suite write queued so far.
    void enqueue(std::function<void()> work);
    void storeGeoLog(const std::string& geoLog);
    /// Mirrors the extension's settings into the suite and reloads the stores; `then` runs after them, told whether
    /// the suite was written. With
    /// `keepAddedEntries`, allow and deny entries that the app's suite holds and the extension's lacks are kept.
    void mirrorSettings(const platform::PropertyDictionary& defaults, std::function<void(bool)> then = {},
                        bool keepAddedEntries = false);
    /// After registering on `connection`: the suite and the cloud reload, once the lists are the app's own.
    void startSending(const std::shared_ptr<platform::XPCServiceConnection>& connection);
    /// Asks the extension for its suite and takes its lists and settings into the app's suite.
    void takeListsBack(const std::shared_ptr<platform::XPCServiceConnection>& connection);
    /// The stores' reloads after the settings mirror, in the app's order.
    void reloadStores();
    void prompt(const std::map<std::string, std::string>& flow, const std::string& domain,
                const std::string& processName, const std::string& type, const std::string& id, double now);

    AppPlatform& m_platform;
    Hooks m_hooks;
    std::optional<int> m_observer;
    bool m_connectScheduled = false;
    std::atomic<bool> m_awaitingLists{false};
    /// The last take-back ended without the lists (main thread); the next push asks for them again.
    bool m_takeBackFailed = false;
    mutable std::mutex m_mutex;
    std::shared_ptr<platform::XPCServiceConnection> m_connection;
    std::shared_ptr<Inbox> m_inbox;
    std::shared_ptr<Receiver> m_receiver;
    std::shared_ptr<platform::WorkQueue> m_worker = std::make_shared<platform::WorkQueue>("com.tarnwick.app.clientxpc");
};

/// A flow map as text, for the log: ["remoteAddress": "203.0.113.5", "remotePort": "80"].
std::string describeFlow(const std::map<std::string, std::string>& flow);

} // namespace tw::app
