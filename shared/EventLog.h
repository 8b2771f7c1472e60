#pragma once

// One blocked connection as the event log keeps it ("events_log") and the apps show it.

#include "shared/JsonCoding.h"
#include "shared/ThreatType.h"

#include <optional>
#include <string>
#include <vector>

namespace tw {

struct EventLog {
    std::string id;                           // a fresh UUID's text for every new event
    ThreatType threatType = ThreatType::None; // a bare integer 0-29 in JSON
    double timestamp = 0;                     // seconds since 1 January 1970, with fraction
    std::optional<std::string> hostname;
    std::optional<std::string> processName;
    std::optional<std::string> ipAddress;
    std::optional<std::string> port; // the port as text

    /// The fields and their JSON keys, in table order.
    template <typename Self, typename Coder> static void codeFields(Self& self, Coder& c) {
        c("id", self.id);
        c("threatType", self.threatType);
        c("timestamp", self.timestamp);
        c("hostname", self.hostname);
        c("processName", self.processName);
        c("ipAddress", self.ipAddress);
        c("port", self.port);
    }

    nlohmann::json toJson() const { return fieldsToJson(*this); }
    static Expected<EventLog, DecodingError> fromJson(const nlohmann::json& value) {
        return fieldsFromJson<EventLog>(value);
    }
    std::string encode() const { return encodeJson(*this); }
    static Expected<EventLog, DecodingError> decode(std::string_view text) { return decodeJson<EventLog>(text); }

    /// Equal when all seven fields are equal; an absent optional equals only an absent one.
    bool operator==(const EventLog&) const = default;
};

} // namespace tw
