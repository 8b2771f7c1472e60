#pragma once

// The helper's client of the extension. It connects only when the app's notification asks for it (connect), then
// registers as "com.tarnwick.macos.agent.helper" and asks for the agent state; the extension calls it back with
// updateProtectionStatus. Every answer ends in StatusManager.
//
// Threads: the public operations are called on the main thread and return at once. The pause before connecting and
// the delay before registering are timers of the main thread; every bus call runs on one worker thread of the
// client, bounded by a call timeout, so a stopped or slow extension delays only that thread, never the desktop.
// The extension's callbacks arrive on the connection's bus thread.
//
// When the extension leaves the bus the status turns false at once (traffic is not filtered while it is gone);
// when its name has an owner again, the current connection registers and asks for the state again.

#include "TarnwickHelper/core/StatusManager.h"
#include "platform/xpc/BusAddress.h"
#include "platform/xpc/ClientCommunication.h"
#include "platform/xpc/WorkQueue.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tw::platform {
class XPCServiceConnection;
}

namespace tw::helper {

class AgentPresence;

class HelperXPC : public QObject, public platform::ClientCommunication {
    Q_OBJECT

public:
    static constexpr const char* kMachServiceName = "Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter";
    static constexpr const char* kClientIdentifier = "com.tarnwick.macos.agent.helper";

    struct Options {
        platform::BusAddress bus = platform::BusAddress::fromEnvironment();
        std::string machServiceName = kMachServiceName;
        /// The longest any one bus call may take.
        std::chrono::milliseconds callTimeout{5000};
        /// From connect() to the new connection.
        std::chrono::milliseconds connectPause{1000};
        /// From the resumed connection to its registration and the first state request.
        std::chrono::milliseconds registrationDelay{500};
    };

    /// Lives on the thread that makes it (the main thread).
    HelperXPC(StatusManager& status, Options options, QObject* parent = nullptr);
    /// Drops the connection; waits for a bus call under way (at most the call timeout).
    ~HelperXPC() override;

    /// The process's client (the system bus, or TARNWICK_BUS_ADDRESS), made on first use, without a connection.
    static HelperXPC& shared();

    /// Drops the current connection and opens a new one after the pause; registration and a state request follow
    /// after the delay.
    void connect();
    /// Asks the extension for its state on the current connection and shows the answer.
    void requestAgentState();
    /// Whether a connection was opened (it may have been interrupted since).
    bool hasConnection() const { return m_hasConnection.load(); }
    /// Waits until the worker has nothing left to do (tests).
    void drainForTesting();
    /// The current connection's unique bus name, empty without one (tests; waits for the worker).
    std::string connectionNameForTesting();

    // ClientCommunication: what the extension calls. Only the protection status means something to the helper.
    void promptUserWithAboutFlow(const std::map<std::string, std::string>& flow, const std::string& domain,
                                 const std::string& processName, const std::string& type, const std::string& id,
                                 double epoch) override;
    void updateProtectionStatus(bool active) override;
    void updateRulesStatus(bool updated) override;
    void updateEventLogDefaults(const std::string& eventLog) override;
    void updateGeoDataDefaults(const std::string& geoLog) override;
    void sendDefaultsToClientWith(const platform::PropertyDictionary& defaults) override;
    void updateSettingsInClientWith(const platform::PropertyDictionary& settings) override;

private:
    // On the worker thread.
    void openConnection();
    void registerClient(const std::shared_ptr<platform::XPCServiceConnection>& connection);
    void askAgentState();
    void watchAgentPresence();
    void agentOwnerChanged(const std::string& newOwner);

    StatusManager& m_status;
    const Options m_options;
    std::atomic<bool> m_hasConnection{false};
    /// Which connection is current; handlers of older ones see a different number.
    std::atomic<std::uint64_t> m_currentConnection{0};
    std::uint64_t m_connectionsMade = 0;                        // worker only
    std::shared_ptr<platform::XPCServiceConnection> m_connection; // worker only
    std::unique_ptr<AgentPresence> m_presence;                  // worker only
    /// Declared last: destroyed first, so no queued work outlives what it uses.
    platform::WorkQueue m_worker{"com.tarnwick.helper.xpc"};
};

} // namespace tw::helper
