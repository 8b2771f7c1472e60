#pragma once

// The kind of a list entry, stored and sent as its raw text.

#include <array>
#include <optional>
#include <string_view>

namespace tw {

enum class RuleType {
    domain,      // a host name, a wildcard host ("*.example.com"), an address or a network
    macos,       // a program, by process name
    ios,         // an entry for mobile devices
    unspecified, // a row whose type text names no other kind
};

inline constexpr std::array<RuleType, 4> kAllRuleTypes{RuleType::domain, RuleType::macos, RuleType::ios,
                                                       RuleType::unspecified};

constexpr std::string_view rawValue(RuleType t) {
    switch (t) {
    case RuleType::domain:
        return "domain";
    case RuleType::macos:
        return "macos";
    case RuleType::ios:
        return "ios";
    case RuleType::unspecified:
        return "unspecified";
    }
    return "unspecified";
}

/// The kind whose raw text equals the text exactly ("Domain" is none).
constexpr std::optional<RuleType> ruleTypeFromRaw(std::string_view text) {
    for (auto t : kAllRuleTypes)
        if (rawValue(t) == text) return t;
    return std::nullopt;
}

/// How stored and received rows read their type: a text that names no kind is `unspecified`.
constexpr RuleType ruleTypeOrUnspecified(std::string_view text) {
    return ruleTypeFromRaw(text).value_or(RuleType::unspecified);
}

} // namespace tw
