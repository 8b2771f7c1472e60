/*
 * Codes a rule source as an object whose single key is the source's name and whose value is an
 * empty object.
 */
#include "shared/RuleSource.h"

namespace tw {

nlohmann::json ruleSourceToJson(RuleSource source) {
    nlohmann::json out = nlohmann::json::object();
    out[std::string(name(source))] = nlohmann::json::object();
    return out;
}

Expected<RuleSource, DecodingError> ruleSourceFromJson(const nlohmann::json& value) {
    if (!value.is_object())
        return unexpected(DecodingError::typeMismatch("expected object, found " + std::string(json::typeName(value))));
    const auto& object = value.get_ref<const nlohmann::json::object_t&>();
    std::optional<RuleSource> found;
    int count = 0;
    for (auto source : kAllRuleSources) {
        // Keys that name no source are not counted, so one known key beside unknown ones still
        // decodes.
        if (object.find(name(source)) == object.end()) continue;
        ++count;
        found = source;
    }
    // Zero or two known keys fail here; beyond this check found is set and can be dereferenced.
    if (count != 1) return unexpected(DecodingError::typeMismatch(std::string(kRuleSourceKeyCountError)));
    const auto& payload = object.find(name(*found))->second;
    if (!payload.is_object())
        return unexpected(DecodingError::typeMismatch("expected object, found " + std::string(json::typeName(payload)))
                              .inMember(name(*found)));
    return *found;
}

} // namespace tw
