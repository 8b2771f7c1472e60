/*
 * Converts a rule to and from a JSON object with four members; type passes through as plain text,
 * so decoding here accepts unfamiliar type names.
 */
#include "shared/Rule.h"

namespace tw {

nlohmann::json Rule::toJson() const {
    return {{"managed", managed}, {"title", title}, {"type", type}, {"domain", domain}};
}

Expected<Rule, DecodingError> Rule::fromJson(const nlohmann::json& value) {
    JsonObjectReader r(value);
    Rule out;
    out.managed = r.required<bool>("managed");
    out.title = r.required<std::string>("title");
    out.type = r.required<std::string>("type");
    out.domain = r.required<std::string>("domain");
    return r.finish(std::move(out));
}

} // namespace tw
