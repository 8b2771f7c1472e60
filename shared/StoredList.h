#pragma once

// A list kept in the app-group suite (the allow and deny rows, the blocked countries): JSON text holding an array,
// or, as a suite edited by hand or by another program may hold it, the array itself. Readers take the list row by
// row, so that one row they cannot read costs that row only.

#include "platform/defaults/PropertyValue.h"
#include "shared/Rule.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tw {

struct StoredList {
    enum class State {
        absent,     ///< nothing is stored under the key
        readable,   ///< `rows` holds the list's elements, whatever each of them is
        unreadable, ///< `error` says why: not UTF-8 text, not JSON, not an array, a value of another kind
    };
    State state = State::absent;
    nlohmann::json rows = nlohmann::json::array();
    std::string error;
    /// Unreadable because the text is not UTF-8 (it never reached the JSON parser).
    bool notUtf8 = false;
};

/// Reads the value stored under a list's key.
StoredList readStoredList(const std::optional<platform::PropertyValue>& value);

/// One row of an allow or deny list: "domain" text required; "type" and "title" text and "managed" a Bool where
/// present (missing: empty, false; an empty type is unspecified). Nothing, with the reason, when the row cannot
/// be read.
std::optional<Rule> readRuleRow(const nlohmann::json& row, std::string* why);

/// An allow or deny list as stored: the rows that can be read, and the others as they were, with their places.
struct StoredRuleRows {
    StoredList::State state = StoredList::State::absent;
    std::vector<Rule> rules;
    /// The rows that cannot be read: their index in the list, why, and the row itself.
    struct Unreadable {
        std::size_t index = 0;
        std::string why;
        nlohmann::json row;
    };
    std::vector<Unreadable> unreadable;
    /// When the whole list cannot be read: why, and whether because the text is not UTF-8.
    std::string error;
    bool notUtf8 = false;
};

/// Reads an allow or deny list row by row (readRuleRow); a list whose rows are all complete takes the fast path.
StoredRuleRows readStoredRuleRows(const std::optional<platform::PropertyValue>& value);

/// What a stored value is, for messages ("text", "a Bool", ...).
std::string describeValueKind(const platform::PropertyValue& value);

} // namespace tw
