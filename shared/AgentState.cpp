/*
 * Converts the running state to a one-member JSON object and back; the reader's finish settles
 * whether decoding yields a state or an error.
 */
#include "shared/AgentState.h"

namespace tw {

nlohmann::json AgentState::toJson() const { return {{"active", active}}; }

Expected<AgentState, DecodingError> AgentState::fromJson(const nlohmann::json& value) {
    JsonObjectReader r(value);
    AgentState out;
    out.active = r.required<bool>("active");
    return r.finish(std::move(out));
}

} // namespace tw
