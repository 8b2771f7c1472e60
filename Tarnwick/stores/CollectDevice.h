#pragma once

// Reports this machine to the management console: one JSON document (host name, processors, memory,
// operating system, the app's version and build, model, device identity, architecture, tenant) posted over
// HTTPS. The same 17 keys as the extension's report.
//
// The facts are gathered and the request is made off the main thread; a report that cannot go out (no
// network) is dropped, and nothing is retried.

#include "Tarnwick/stores/RequestDeadline.h"
#include "platform/hardware/HardwareInfo.h"
#include "platform/urlsession/URLSession.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tw::app {

class CollectDevice {
public:
    static constexpr const char* kCollectDevicePath = "/common/collect_device.php";

    struct Parts {
        /// Where requests go; none: the process's session.
        std::shared_ptr<platform::URLSession> session;
        /// "https://host[:port]" of the management console.
        std::string consoleURL;
        /// The configured tenant identity; none is sent as "".
        std::optional<std::string> tenantId;
        /// Whether the network is usable; nothing is sent while it is not. None: NetworkManager::shared().
        std::function<bool()> isConnected;
        /// Where the hardware facts are read; none: the running machine.
        std::shared_ptr<const platform::HardwareInfo> hardware;
        /// The device identity; none: SerialNumber::deviceSerial() (which reads the extension's identity file
        /// where the serial number is readable by root only).
        std::function<std::string()> deviceSerial;
        /// The computer's name as people see it; none: the localized host name.
        std::function<std::string()> hostName;
        /// Now, in seconds since 1970; none: the system clock.
        std::function<double()> now;
        /// The app's version and build number; none: the main bundle's ("" when it has none).
        std::optional<std::string> shortVersion;
        std::optional<std::string> buildVersion;
        /// How long the report may take in all.
        std::chrono::milliseconds requestDeadline = kRequestDeadline;
    };

    explicit CollectDevice(Parts parts);

    /// The report of this moment.
    nlohmann::json report() const;
    /// Builds the report and sends it, off the calling thread.
    void buildReport();
    /// Posts a report's JSON text; the answer is only checked for a transport failure, which is logged.
    void send(std::string body) const;

private:
    std::shared_ptr<const Parts> m_parts;
};

} // namespace tw::app
