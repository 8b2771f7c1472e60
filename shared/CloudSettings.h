#pragma once

// The management console's answers: the tenant's global lists (GlobalSetting) and this device's settings
// (MacSetting). Every listed member is required unless marked optional; members the records do not list
// are ignored; a missing member or one of the wrong JSON type fails the whole answer.

#include "shared/JsonCoding.h"
#include "shared/Restrictions.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

/// One rule from the console. `type` is kept as sent; list stores read a text that is no RuleType raw
/// value as unspecified.
struct RuleResponse {
    std::string expression; // the host, wildcard host, address or process name
    std::optional<std::string> title;
    std::string type;

    template <typename Self, typename Coder> static void codeFields(Self& self, Coder& c) {
        c("expression", self.expression);
        c("title", self.title);
        c("type", self.type);
    }

    nlohmann::json toJson() const { return fieldsToJson(*this); }
    static Expected<RuleResponse, DecodingError> fromJson(const nlohmann::json& value) {
        return fieldsFromJson<RuleResponse>(value);
    }
    std::string encode() const { return encodeJson(*this); }
    static Expected<RuleResponse, DecodingError> decode(std::string_view text) {
        return decodeJson<RuleResponse>(text);
    }

    bool operator==(const RuleResponse&) const = default;
};

struct RulesListResponse {
    std::vector<RuleResponse> rules;

    template <typename Self, typename Coder> static void codeFields(Self& self, Coder& c) { c("rules", self.rules); }

    nlohmann::json toJson() const { return fieldsToJson(*this); }
    static Expected<RulesListResponse, DecodingError> fromJson(const nlohmann::json& value) {
        return fieldsFromJson<RulesListResponse>(value);
    }
    std::string encode() const { return encodeJson(*this); }
    static Expected<RulesListResponse, DecodingError> decode(std::string_view text) {
        return decodeJson<RulesListResponse>(text);
    }

    bool operator==(const RulesListResponse&) const = default;
};

/// The blocked countries: ISO country codes.
struct GeographyResponse {
    std::vector<std::string> regions;

    template <typename Self, typename Coder> static void codeFields(Self& self, Coder& c) {
        c("regions", self.regions);
    }

    nlohmann::json toJson() const { return fieldsToJson(*this); }
    static Expected<GeographyResponse, DecodingError> fromJson(const nlohmann::json& value) {
        return fieldsFromJson<GeographyResponse>(value);
    }
    std::string encode() const { return encodeJson(*this); }
    static Expected<GeographyResponse, DecodingError> decode(std::string_view text) {
        return decodeJson<GeographyResponse>(text);
    }

    bool operator==(const GeographyResponse&) const = default;
};

struct GlobalSetting {
    RulesListResponse whitelist;
    RulesListResponse blacklist;

    template <typename Self, typename Coder> static void codeFields(Self& self, Coder& c) {
        c("whitelist", self.whitelist);
        c("blacklist", self.blacklist);
    }

    nlohmann::json toJson() const { return fieldsToJson(*this); }
    static Expected<GlobalSetting, DecodingError> fromJson(const nlohmann::json& value) {
        return fieldsFromJson<GlobalSetting>(value);
    }
    std::string encode() const { return encodeJson(*this); }
    static Expected<GlobalSetting, DecodingError> decode(std::string_view text) {
        return decodeJson<GlobalSetting>(text);
    }

    bool operator==(const GlobalSetting&) const = default;
};

struct MacSetting {
    std::string name;
    std::map<std::string, bool> network; // feature switches by their cloud key
    RulesListResponse whitelist;
    RulesListResponse blacklist;
    GeographyResponse geography;
    std::optional<Restrictions> restriction; // absent or null: none

    template <typename Self, typename Coder> static void codeFields(Self& self, Coder& c) {
        c("name", self.name);
        c("network", self.network);
        c("whitelist", self.whitelist);
        c("blacklist", self.blacklist);
        c("geography", self.geography);
        c("restriction", self.restriction);
    }

    nlohmann::json toJson() const { return fieldsToJson(*this); }
    static Expected<MacSetting, DecodingError> fromJson(const nlohmann::json& value) {
        return fieldsFromJson<MacSetting>(value);
    }
    std::string encode() const { return encodeJson(*this); }
    static Expected<MacSetting, DecodingError> decode(std::string_view text) { return decodeJson<MacSetting>(text); }

    bool operator==(const MacSetting&) const = default;
};

/// Why the console's answer for this device could not be made ready for decoding.
enum class MacSettingsTextError {
    notAnObject,     ///< not JSON, or not a JSON object ("Failed to parse JSON data.")
    notSerializable, ///< it cannot be written again ("Failed to Serialize JSON data.")
};

/// The console's answer for this device without its own bookkeeping members ("_id", "_etag"), as JSON text
/// for MacSetting::decode.
Expected<std::string, MacSettingsTextError> macSettingsWithoutConsoleIds(std::string_view body);

} // namespace tw
