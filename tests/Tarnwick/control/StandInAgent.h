#pragma once

// A stand-in for the filter extension on a private bus: owns the extension's name, serves AgentCommunication
// (recording every call with its time) and the filter manager over a configuration held in memory, and can call
// the connected app back. For the app's IPC client where the real extension's own behaviour is not the point.

#include "platform/filtermanager/FilterManagerService.h"
#include "platform/xpc/XPCListener.h"
#include "tests/support/MemoryFilterConfiguration.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tw::test {

class StandInAgent : public platform::AgentCommunication,
                     public platform::XPCListenerDelegate,
                     public std::enable_shared_from_this<StandInAgent> {
public:
    struct Call {
        std::string name;
        std::chrono::steady_clock::time_point at;
        std::string argument;               ///< the client identifier of registerClientWith
        platform::PropertyDictionary suite; ///< the suite of updateSharedDefaultsWith
    };

    /// Owns the name on the bus with the configuration `state`; nothing (with the reason) when it cannot.
    static std::shared_ptr<StandInAgent> start(const std::string& busAddress, platform::FilterManagerState state,
                                               std::string* whyNot);
    ~StandInAgent() override;

    std::vector<Call> calls() const;
    /// The names of the calls so far, in order.
    std::vector<std::string> callNames() const;
    /// What updateGeoDefaults answers.
    void setGeoLog(std::optional<std::string> geoLog);
    /// Changes the configuration and announces it, as the extension does once it applied a change.
    void setEnabled(bool enabled);
    /// A proxy for the app that connected last (nothing before one did).
    std::unique_ptr<platform::ClientCommunication> appProxy(platform::XPCErrorHandler errorHandler = {});
    /// Releases the name.
    void stop();

    // AgentCommunication
    void registerClientWith(const std::string& clientIdentifier, std::function<void()> reply) override;
    void updateSharedDefaultsWith(platform::PropertyDictionary defaults, platform::DefaultsUpdateReply reply) override;
    void updateGeoDefaults(std::function<void(std::optional<std::string>)> reply) override;
    void agentState(std::function<void(std::string)> reply) override;
    void reloadCloud(std::function<void()> reply) override;
    /// Answers with the suite pushed last (an empty one before any push).
    void sharedDefaults(std::function<void(std::optional<platform::PropertyDictionary>)> reply) override;
    bool shouldAcceptNewConnection(const std::shared_ptr<platform::XPCConnection>& connection) override;

private:
    StandInAgent() = default;
    void record(Call call);

    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::optional<std::string> m_geoLog;
    platform::PropertyDictionary m_suite;
    std::shared_ptr<platform::XPCConnection> m_app;
    std::shared_ptr<MemoryFilterConfiguration> m_configuration;
    std::shared_ptr<platform::FilterManagerService> m_filterManager;
    std::unique_ptr<platform::XPCListener> m_listener;
};

} // namespace tw::test
