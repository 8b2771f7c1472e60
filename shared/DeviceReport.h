#pragma once

// The device report: one JSON object that describes this machine to the management console (host name,
// processors, memory, operating system, program version and build, model, device identity, architecture,
// tenant). The extension and the app send the same 17 keys, built here.

#include "base/Expected.h"
#include "platform/hardware/HardwareInfo.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tw {

class DeviceReport {
public:
    /// What the report carries besides the hardware facts.
    struct Facts {
        /// The computer's name as people see it ("" when there is none).
        std::string hostName;
        /// The device identity ("deviceid").
        std::string deviceSerial;
        /// The sending program's version ("tarnwick") and build number ("build"); "" when unknown.
        std::string shortVersion;
        std::string buildVersion;
        /// The configured tenant identity; "" when none is configured.
        std::string tenantId;
        /// Now, in seconds since 1970; sent as whole seconds times 1000.
        double now = 0;
    };

    /// The report's 17 keys: "name", "processors", "memory", "systemid", "systemver", "systemos", "tarnwick",
    /// "build", "timestamp", "productid", "product", "deviceid", "architecture", "vendor", "server",
    /// "tenantid", "cpu".
    static nlohmann::json build(const platform::HardwareInfo& hardware, const Facts& facts);

    /// The report as JSON text; the reason when it cannot be written (a fact that is not UTF-8 text).
    static Expected<std::string, std::string> encode(const nlohmann::json& report);
};

} // namespace tw
