/*
 * Reads lists from stored property values and keeps damage contained: a bad row is set aside with
 * its reason, and a bad list is reported as a whole. readStoredList settles whether there is a
 * list at all, readRuleRow judges one row, and readStoredRuleRows joins the two after first trying
 * to decode the complete text directly. Failures are returned in the results rather than thrown.
 */
#include "shared/StoredList.h"

#include "base/StringHelpers.h"

namespace tw {

using platform::PropertyValue;

// The words carry their article because they are set into a sentence: "it holds a Bool, not the
// list's JSON text".
std::string describeValueKind(const PropertyValue& value) {
    switch (value.type()) {
    case PropertyValue::Type::string:
        return "text";
    case PropertyValue::Type::boolean:
        return "a Bool";
    case PropertyValue::Type::integer:
        return "an integer";
    case PropertyValue::Type::real:
        return "a number";
    case PropertyValue::Type::date:
        return "a date";
    case PropertyValue::Type::data:
        return "data";
    case PropertyValue::Type::array:
        return "an array";
    case PropertyValue::Type::dictionary:
        return "a dictionary";
    }
    return "a value of unknown kind";
}

StoredList readStoredList(const std::optional<PropertyValue>& value) {
    StoredList list;
    if (!value) return list;
    // Assumed until the rows prove to be an array, so the early returns below need to fill in only
    // the reason.
    list.state = StoredList::State::unreadable;
    if (value->array()) {
        // Written as an array value rather than as its JSON text: the same rows.
        list.rows = value->toJson();
        list.state = StoredList::State::readable;
        return list;
    }
    const std::string* text = value->string();
    if (!text) {
        list.error = "it holds " + describeValueKind(*value) + ", not the list's JSON text";
        return list;
    }
    // Checked before parsing so that bad encoding gets its own flag; the parser would report it as
    // just another syntax error.
    if (!isValidUtf8(*text)) {
        list.error = "the text is not UTF-8";
        list.notUtf8 = true;
        return list;
    }
    try {
        list.rows = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        list.error = std::string("the text is not JSON (") + e.what() + ")";
        // Keeps rows an array in every state, so a caller may loop over it without looking at the
        // state first.
        list.rows = nlohmann::json::array();
        return list;
    }
    if (!list.rows.is_array()) {
        list.error = std::string("the JSON text holds ") + (list.rows.is_object() ? "an object" : "a single value") +
                     ", not a list";
        list.rows = nlohmann::json::array();
        return list;
    }
    list.state = StoredList::State::readable;
    return list;
}

StoredRuleRows readStoredRuleRows(const std::optional<PropertyValue>& value) {
    StoredRuleRows out;
    if (value && value->string()) {
        // The list as the programs write it: every row complete, decoded without building a document.
        if (auto whole = decodeList<Rule>(*value->string())) {
            out.state = StoredList::State::readable;
            out.rules = std::move(*whole);
            return out;
        }
    }
    // Reached when the value is not text or the direct decoding gave nothing. Starting again from
    // the stored value finds out whether the whole list or only some rows are at fault.
    StoredList list = readStoredList(value);
    out.state = list.state;
    out.error = std::move(list.error);
    out.notUtf8 = list.notUtf8;
    // Covers an absent list as well, which returns with no rows and no error.
    if (list.state != StoredList::State::readable) return out;
    out.rules.reserve(list.rows.size());
    for (std::size_t i = 0; i < list.rows.size(); ++i) {
        std::string why;
        if (auto rule = readRuleRow(list.rows[i], &why)) {
            out.rules.push_back(std::move(*rule));
        } else {
            // The index is the place in the stored list, not in either result: if only the middle
            // one of three rows is bad, rules holds two entries and this one has index 1. The row
            // can be moved out because the list is local and is not read again.
            out.unreadable.push_back({i, std::move(why), std::move(list.rows[i])});
        }
    }
    return out;
}

// The reason is written only on failure, and why must then point to a string. Members other than
// the four read here are ignored.
std::optional<Rule> readRuleRow(const nlohmann::json& row, std::string* why) {
    // "domain" is the entry itself; the other members have their defaults when missing (an empty type is
    // unspecified), but one of the wrong kind leaves the row's meaning unknown.
    if (!row.is_object()) {
        *why = "it is not an object";
        return std::nullopt;
    }
    Rule rule;
    // True means the row may go on: the text was copied, or an optional member is missing and the
    // default stays. A member that is present as JSON null is not text and fails.
    auto text = [&](const char* member, std::string& out, bool required) {
        auto it = row.find(member);
        if (it == row.end()) return !required;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!text("domain", rule.domain, true)) {
        *why = "it has no \"domain\" text";
        return std::nullopt;
    }
    if (!text("type", rule.type, false) || !text("title", rule.title, false)) {
        *why = "its \"type\" or \"title\" is not text";
        return std::nullopt;
    }
    if (auto managed = row.find("managed"); managed != row.end()) {
        if (!managed->is_boolean()) {
            *why = "its \"managed\" is not a Bool";
            return std::nullopt;
        }
        rule.managed = managed->get<bool>();
    }
    return rule;
}

} // namespace tw
