#pragma once

// Where a list entry or a blocked country comes from.
//
// Its JSON form is an object with exactly one member named after the case, holding an (empty) object:
// {"localSetting": {}}. Reading counts the members that name a case: exactly one is required ("Invalid
// number of keys found, expected one." otherwise), its value must be an object whose contents are not
// read, and members with other names are ignored.

#include "shared/JsonCoding.h"

#include <array>
#include <optional>
#include <string_view>

namespace tw {

enum class RuleSource {
    defaultItem,    // built into the program
    localSetting,   // set on this device
    managedSetting, // pushed by the management console
};

inline constexpr std::array<RuleSource, 3> kAllRuleSources{RuleSource::defaultItem, RuleSource::localSetting,
                                                           RuleSource::managedSetting};

/// The case name, which is also its JSON member name.
constexpr std::string_view name(RuleSource s) {
    switch (s) {
    case RuleSource::defaultItem:
        return "defaultItem";
    case RuleSource::localSetting:
        return "localSetting";
    case RuleSource::managedSetting:
        return "managedSetting";
    }
    return "defaultItem";
}

inline constexpr std::string_view kRuleSourceKeyCountError = "Invalid number of keys found, expected one.";

nlohmann::json ruleSourceToJson(RuleSource source);
Expected<RuleSource, DecodingError> ruleSourceFromJson(const nlohmann::json& value);

template <> struct JsonCoding<RuleSource> {
    static nlohmann::json encode(RuleSource source) { return ruleSourceToJson(source); }
    static Expected<RuleSource, DecodingError> decode(const nlohmann::json& value) { return ruleSourceFromJson(value); }
};

} // namespace tw
