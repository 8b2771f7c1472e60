#pragma once

// The extension's running state as it answers clients: {"active": true}.

#include "shared/JsonCoding.h"

#include <string>

namespace tw {

struct AgentState {
    bool active = false; // the filter settings are applied

    template <typename Self, typename Coder> static void codeFields(Self& self, Coder& c) { c("active", self.active); }

    nlohmann::json toJson() const { return fieldsToJson(*this); }
    static Expected<AgentState, DecodingError> fromJson(const nlohmann::json& value) {
        return fieldsFromJson<AgentState>(value);
    }
    std::string encode() const { return encodeJson(*this); }
    static Expected<AgentState, DecodingError> decode(std::string_view text) { return decodeJson<AgentState>(text); }

    bool operator==(const AgentState&) const = default;
};

/// Holds the state that the extension reports; one long-lived object shared by reference.
class AgentStatus {
public:
    AgentState state;
};

} // namespace tw
