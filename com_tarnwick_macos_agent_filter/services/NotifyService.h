#pragma once

// Reports blocks to the management console: POST <console>/common/collect_event.php with a NotifyEventData
// body. Reports are spaced per group (10 s for every type but Activity, 300 s for Activity), carry a title
// and a MITRE ATT&CK technique per type, and are sent in the background; failures are logged and dropped.

#include "com_tarnwick_macos_agent_filter/filter/EventNotifier.h"
#include "com_tarnwick_macos_agent_filter/services/NotifyEventData.h"
#include "platform/urlsession/URLSession.h"
#include "shared/GeoClass.h"
#include "shared/ThreatType.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

namespace platform {
struct InstallationConfig;
}

/// The title and technique of a reported type; types without one are not reported.
struct NotifyTitle {
    std::string_view title;
    std::string_view mitreId;
};
std::optional<NotifyTitle> notifyTitle(ThreatType type);

class NotifyService : public EventNotifier {
public:
    /// What a report needs from the machine; each part can be replaced in tests.
    struct Environment {
        /// Now, in seconds since 1970.
        std::function<double()> now;
        /// Whether the network is usable; nothing is sent while it is not.
        std::function<bool()> isConnected;
        std::function<std::string()> deviceSerial;
        std::function<std::string()> deviceName;
        std::function<std::optional<std::string>()> consoleUser;
        /// Whether the console's restrictions put the machine in training mode.
        std::function<bool()> trainingMode;

        /// The machine's own: the system clock, NetworkManager::shared(), the device serial, the computer's
        /// name, the console user, and the restrictions of AgentDefaults::shared().
        static Environment system();
    };

    static constexpr double notifyBackOff = 10.0;
    static constexpr double alertBackOff = 300.0;
    static constexpr const char* kEventPath = "/common/collect_event.php";

    /// `consoleURL` is the console's "https://host[:port]"; `tenantId` the configured tenant (none: "").
    NotifyService(std::shared_ptr<platform::URLSession> session, std::string consoleURL,
                  std::optional<std::string> tenantId, Environment environment);

    /// The daemon's service: the console and tenant of the installation's configuration, the machine's
    /// environment.
    static std::shared_ptr<NotifyService> make(const platform::InstallationConfig& config,
                                               std::shared_ptr<platform::URLSession> session);

    /// The process's service, once installed (the daemon builds it at start).
    static std::shared_ptr<NotifyService> shared();
    static void installShared(std::shared_ptr<NotifyService> service);

    /// Reports a block unless its group reported within its back-off; returns at once.
    void notifyEvent(ThreatType type, std::int64_t processId, const std::string& ipAddress,
                     const std::optional<std::string>& hostname, const std::string& processName, std::int64_t port,
                     const std::optional<GeoClass>& geo) override;

    /// The back-off step alone: true when the event may go (and its group's window starts now).
    bool admit(ThreatType type);
    /// The report for an event (no back-off); nothing for a type without a title.
    std::optional<NotifyEventData> makeEvent(ThreatType type, std::int64_t processId, const std::string& ipAddress,
                                             const std::optional<std::string>& hostname, const std::string& processName,
                                             std::int64_t port, const std::optional<GeoClass>& geo) const;
    /// Posts a report in the background (after the connectivity check).
    void sendEvent(const std::optional<NotifyEventData>& event);

private:
    std::shared_ptr<platform::URLSession> m_session;
    std::string m_consoleURL;
    std::optional<std::string> m_tenantId;
    Environment m_environment;

    std::mutex m_backOffMutex;
    std::optional<double> m_lastNotified;
    std::optional<double> m_lastAlerted;
};

} // namespace tw
