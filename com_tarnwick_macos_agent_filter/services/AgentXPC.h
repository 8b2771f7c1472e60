#pragma once

// The daemon's IPC endpoint: listens on the bus name "Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter",
// vets each app by the name of its executable, keeps one connection per app, serves AgentCommunication and
// calls the apps back through ClientCommunication.
//
// Peers: a process named "Tarnwick" is filed as the desktop app ("com.tarnwick.macos.agent.client") and gets
// the event log and the geo log pushed when it connects; "TarnwickHelper" is filed as the tray helper
// ("com.tarnwick.macos.agent.helper"); any other readable name is served but never called back; a peer whose
// executable cannot be read is refused. A newer connection of the same app replaces the older one.
//
// agentState: answers {"active": isFilterActive}, the flag the data filter sets while its settings are applied.
// sharedDefaults: answers the suite as it stands, behind the replacements queued before it.
//
// Calls are served on a concurrent queue (suite replacements on a serial one of their own, in the order they
// arrived) so that the bus thread never waits on the disk. Callbacks to an app are made from the queue; a
// failure is logged, never retried. The desktop app's callbacks (its event log on connecting, blocked flows,
// rules results, the geo log) go out one after another on a serial queue, in the order they were made, so that
// the app never gets a block before the log that it replaces its alerts with.

#include "com_tarnwick_macos_agent_filter/services/AgentAllowDenyBase.h"
#include "com_tarnwick_macos_agent_filter/services/EventService.h"
#include "platform/defaults/DefaultsSuite.h"
#include "platform/xpc/AgentCommunication.h"
#include "platform/xpc/BusAddress.h"
#include "platform/xpc/WorkQueue.h"
#include "platform/xpc/XPCListener.h"
#include "shared/AgentDefaults.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tw {

class AgentXPC final : public platform::AgentCommunication,
                       public platform::XPCListenerDelegate,
                       public std::enable_shared_from_this<AgentXPC> {
public:
    static constexpr const char* machServiceName = "Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter";
    static constexpr const char* clientIdentifier = "com.tarnwick.macos.agent.client";
    static constexpr const char* helperIdentifier = "com.tarnwick.macos.agent.helper";
    static constexpr const char* clientProcessName = "Tarnwick";
    static constexpr const char* helperProcessName = "TarnwickHelper";
    /// In the daemon's own standard defaults: absent only before the first listener after an installation.
    static constexpr const char* firstRunAfterUpdateKey = "firstRunAfterUpdate";
    /// The daemon's own records in the suite, which a suite pushed by the app never replaces.
    static constexpr const char* eventsLogKey = "events_log";
    static constexpr const char* geoDataKey = "geoData";

    /// What the IPC operations ask of the rest of the daemon. The daemon wires each at start; one left empty
    /// does nothing (or answers none / false).
    struct Hooks {
        /// The geo log's JSON text as stored (the geo log repository).
        std::function<std::optional<std::string>()> loadGeoDataString;
        /// Empties the blocked and the allowed verdict caches.
        std::function<void()> clearVerdictCaches;
        /// Rebuilds the daemon's blocked countries from the suite.
        std::function<void()> reloadGeoRules;
        /// Replaces the geo-IP service's set of blocked country codes.
        std::function<void(const std::set<std::string>&)> setBlockedCountries;
        /// Whether the rules files were loaded once since start.
        std::function<bool()> rulesInitialized;
        /// Starts the rules and cloud settings refresh in the background.
        std::function<void()> startCloudReload;
    };

    struct Parts {
        platform::BusAddress bus = platform::BusAddress::fromEnvironment();
        /// The app-group suite (none: it could not be opened).
        std::shared_ptr<platform::DefaultsSuite> groupDefaults;
        /// The daemon's own standard defaults.
        std::shared_ptr<platform::DefaultsSuite> standardDefaults;
        std::shared_ptr<EventService> events;
        std::shared_ptr<AgentAllowDenyBase> allowRules;
        std::shared_ptr<AgentAllowDenyBase> denyRules;
        /// The engine's settings snapshot over the same suite, reloaded after a push.
        std::shared_ptr<AgentDefaults> settings;
        Hooks hooks;
        /// Further bus objects served on the listener's connection (the filter manager, the extension's identity).
        std::vector<platform::XPCListener::ObjectFactory> objects;
    };

    static std::shared_ptr<AgentXPC> create(Parts parts);
    /// Stops listening and finishes queued work.
    ~AgentXPC() override;

    /// The process's endpoint, once installed by the daemon's start.
    static AgentXPC& shared();
    static std::shared_ptr<AgentXPC> sharedPointer();
    static void installShared(std::shared_ptr<AgentXPC> instance);

    // Listener
    /// Starts listening unless a listener runs; after an installation (no "firstRunAfterUpdate" yet) it starts
    /// a new one in any case.
    void startListener();
    /// Replaces the listener by a new one.
    void restartListener();
    bool isListening() const;
    /// Stops listening, forgets every connection and waits for queued work. Call before the last reference
    /// goes when the endpoint may still be serving.
    void shutdown();

    // Calls to the apps. All but sendDefaultsToClient return at once.
    void promptUser(const std::map<std::string, std::string>& flow, const std::string& domain,
                    const std::string& processName, const std::string& type, const std::string& id, double epoch);
    void updateProtectionStatus(bool status);
    void updateRulesStatus(bool status);
    void pushEventLog(const std::string& eventLog);
    void pushGeoData(const std::string& geoLog);
    /// Sends the whole suite to the desktop app, on the calling thread.
    void sendDefaultsToClient();

    /// The unique bus names of the filed apps, by client identifier.
    std::map<std::string, std::string> connectedClients() const;
    /// Waits until the work queued so far is done (tests).
    void drain();

    // AgentCommunication
    void registerClientWith(const std::string& clientIdentifier, std::function<void()> reply) override;
    /// Refused, with the reason and before anything changes, when a list in the suite cannot be read at all.
    void updateSharedDefaultsWith(platform::PropertyDictionary defaults, platform::DefaultsUpdateReply reply) override;
    void updateGeoDefaults(std::function<void(std::optional<std::string>)> reply) override;
    void agentState(std::function<void(std::string)> reply) override;
    void reloadCloud(std::function<void()> reply) override;
    void sharedDefaults(std::function<void(std::optional<platform::PropertyDictionary>)> reply) override;

    // XPCListenerDelegate
    bool shouldAcceptNewConnection(const std::shared_ptr<platform::XPCConnection>& connection) override;

private:
    explicit AgentXPC(Parts parts);

    void createListener();
    std::unique_ptr<platform::XPCListener> takeListener();
    std::shared_ptr<platform::XPCConnection> connectionFor(const std::string& identifier) const;
    /// Nothing once replaced; otherwise why not.
    std::optional<std::string> replaceSharedDefaults(const platform::PropertyDictionary& defaults);

    Parts m_parts;
    mutable std::mutex m_mutex;
    std::unique_ptr<platform::XPCListener> m_listener;
    std::map<std::string, std::shared_ptr<platform::XPCConnection>> m_connections;
    /// The global queue that calls hop onto; suite replacements go one after another on their own.
    platform::WorkQueue m_queue{"com.tarnwick.agent.xpc", 4};
    platform::WorkQueue m_defaultsQueue{"com.tarnwick.agent.xpc.defaults", 1};
    /// The desktop app's callbacks, in order.
    platform::WorkQueue m_clientQueue{"com.tarnwick.agent.xpc.client", 1};
};

} // namespace tw
