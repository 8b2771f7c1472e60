#include "shared/CloudSettings.h"

namespace tw {

nlohmann::json RuleResponse::toJson() const {
    nlohmann::json out = {{"expression", expression}, {"type", type}};
    putOptional(out, "title", title);
    return out;
}

Expected<RuleResponse, DecodingError> RuleResponse::fromJson(const nlohmann::json& value) {
    JsonObjectReader r(value);
    RuleResponse out;
    out.expression = r.required<std::string>("expression");
    out.title = r.optional<std::string>("title");
    out.type = r.required<std::string>("type");
    return r.finish(std::move(out));
}

nlohmann::json RulesListResponse::toJson() const { return {{"rules", toJsonValue(rules)}}; }

Expected<RulesListResponse, DecodingError> RulesListResponse::fromJson(const nlohmann::json& value) {
    JsonObjectReader r(value);
    RulesListResponse out;
    out.rules = r.required<std::vector<RuleResponse>>("rules");
    return r.finish(std::move(out));
}

nlohmann::json GeographyResponse::toJson() const { return {{"regions", toJsonValue(regions)}}; }

Expected<GeographyResponse, DecodingError> GeographyResponse::fromJson(const nlohmann::json& value) {
    JsonObjectReader r(value);
    GeographyResponse out;
    out.regions = r.required<std::vector<std::string>>("regions");
    return r.finish(std::move(out));
}

nlohmann::json GlobalSetting::toJson() const {
    return {{"whitelist", whitelist.toJson()}, {"blacklist", blacklist.toJson()}};
}

Expected<GlobalSetting, DecodingError> GlobalSetting::fromJson(const nlohmann::json& value) {
    JsonObjectReader r(value);
    GlobalSetting out;
    out.whitelist = r.required<RulesListResponse>("whitelist");
    out.blacklist = r.required<RulesListResponse>("blacklist");
    return r.finish(std::move(out));
}

nlohmann::json MacSetting::toJson() const {
    nlohmann::json out = {{"name", name},
                          {"network", toJsonValue(network)},
                          {"whitelist", whitelist.toJson()},
                          {"blacklist", blacklist.toJson()},
                          {"geography", geography.toJson()}};
    putOptional(out, "restriction", restriction);
    return out;
}

Expected<MacSetting, DecodingError> MacSetting::fromJson(const nlohmann::json& value) {
    JsonObjectReader r(value);
    MacSetting out;
    out.name = r.required<std::string>("name");
    out.network = r.required<std::map<std::string, bool>>("network");
    out.whitelist = r.required<RulesListResponse>("whitelist");
    out.blacklist = r.required<RulesListResponse>("blacklist");
    out.geography = r.required<GeographyResponse>("geography");
    out.restriction = r.optional<Restrictions>("restriction");
    return r.finish(std::move(out));
}

} // namespace tw
