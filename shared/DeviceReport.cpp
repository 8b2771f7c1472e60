/*
 * Gathers hardware facts, read through a SystemModel, and the caller's own facts into one flat
 * JSON object, then turns such an object into text as a separate step. Building does not check the
 * texts it is given; a bad one shows up only when the report is encoded.
 */
#include "shared/DeviceReport.h"

#include "shared/FormatData.h"
#include "shared/SystemModel.h"

#include <cmath>
#include <cstdint>

namespace tw {

nlohmann::json DeviceReport::build(const platform::HardwareInfo& hardware, const Facts& facts) {
    const SystemModel model(hardware);
    // Whole seconds first, then milliseconds: the console reads second resolution.
    const auto milliseconds = static_cast<std::int64_t>(std::floor(facts.now)) * 1000;

    nlohmann::json report = nlohmann::json::object();
    report["name"] = facts.hostName;
    report["processors"] = hardware.processorCount();
    report["memory"] = FormatData::bytesDecimal(hardware.physicalMemory());
    report["systemid"] = 1;
    report["systemver"] = model.operatingSystemVersion();
    report["systemos"] = model.operatingSystemDescription();
    report["tarnwick"] = facts.shortVersion;
    report["build"] = facts.buildVersion;
    // A time of 1700000000.75 is floored to 1700000000 and sent as 1700000000000, so the last
    // three digits are zero.
    report["timestamp"] = milliseconds;
    // An unknown identifier becomes empty text and an unknown name "Unknown", so both keys are
    // present as strings.
    report["productid"] = model.modelIdentifier().value_or("");
    report["product"] = model.modelName().value_or("Unknown");
    report["deviceid"] = facts.deviceSerial;
    report["architecture"] = model.machineArchitecture();
    report["vendor"] = model.vendor();
    report["server"] = 0;
    report["tenantid"] = facts.tenantId;
    report["cpu"] = model.sysctlString("machdep.cpu.brand_string");
    return report;
}

Expected<std::string, std::string> DeviceReport::encode(const nlohmann::json& report) {
    try {
        // dump throws when a string is not valid UTF-8; the catch turns that into the reason
        // returned.
        return report.dump();
    } catch (const nlohmann::json::exception& e) {
        return unexpected(std::string(e.what()));
    }
}

} // namespace tw
