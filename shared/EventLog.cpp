/*
 * Converts a logged event to a JSON object and back under the same seven member names. The
 * identity, threat type and time are written unconditionally and required on reading, while the
 * other four may be absent.
 */
#include "shared/EventLog.h"

#include "shared/ThreatTypeCoding.h"

namespace tw {

nlohmann::json EventLog::toJson() const {
    nlohmann::json out = {{"id", id}, {"threatType", threatTypeToJson(threatType)}, {"timestamp", timestamp}};
    putOptional(out, "hostname", hostname);
    putOptional(out, "processName", processName);
    putOptional(out, "ipAddress", ipAddress);
    putOptional(out, "port", port);
    return out;
}

Expected<EventLog, DecodingError> EventLog::fromJson(const nlohmann::json& value) {
    JsonObjectReader r(value);
    EventLog out;
    out.id = r.required<std::string>("id");
    out.threatType = r.required<ThreatType>("threatType");
    out.timestamp = r.required<double>("timestamp");
    out.hostname = r.optional<std::string>("hostname");
    out.processName = r.optional<std::string>("processName");
    out.ipAddress = r.optional<std::string>("ipAddress");
    // The port is read as text, not as a number.
    out.port = r.optional<std::string>("port");
    return r.finish(std::move(out));
}

} // namespace tw
