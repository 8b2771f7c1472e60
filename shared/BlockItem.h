#pragma once

// One entry of the allow or deny list, and the identity under which the list stores keep it.

#include "shared/RuleSource.h"
#include "shared/RuleType.h"
#include "shared/UUID.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tw {

/// The identity of an entry inside a list: the same expression may stand once per kind. Texts compare
/// exactly (case-sensitive, no trimming).
struct RuleKey {
    RuleType type = RuleType::unspecified;
    std::string expression;

    /// The key under which the allow and deny lists keep an entry: its type and its expression without one
    /// leading "*" ("*example.com" keys as "example.com", "*.example.com" as ".example.com"), so an entry and
    /// its wildcard twin cannot both be listed.
    static RuleKey of(RuleType type, std::string_view expression) {
        if (!expression.empty() && expression.front() == '*') expression.remove_prefix(1);
        return RuleKey{type, std::string(expression)};
    }

    bool operator==(const RuleKey&) const = default;
};

/// One list entry. Not coded itself: lists are stored as rule rows (see Rule). Every entry made gets a new
/// random id, which identifies its row on screen.
struct BlockItem {
    UUID id = UUID::random();
    RuleSource source = RuleSource::localSetting;
    RuleType type = RuleType::domain;
    std::string expression; // host, wildcard host, address, network or process name
    std::string title;      // display title; empty when none was given

    RuleKey ruleKey() const { return {type, expression}; }
    /// The key of the entry in a list (RuleKey::of).
    RuleKey listKey() const { return RuleKey::of(type, expression); }

    bool operator==(const BlockItem&) const = default;
};

} // namespace tw

/// Combines the kind's raw text and then the expression.
template <> struct std::hash<tw::RuleKey> {
    std::size_t operator()(const tw::RuleKey& key) const noexcept {
        std::size_t h = std::hash<std::string_view>{}(tw::rawValue(key.type));
        std::size_t e = std::hash<std::string>{}(key.expression);
        return h ^ (e + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
    }
};
