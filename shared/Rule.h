#pragma once

// One stored rule row of the allow or deny list ("WhiteListPrefs", "BlackListPrefs"):
// {"domain": text, "type": text, "managed": bool, "title": text}, all four required. The type stays text;
// readers turn it into a RuleType with ruleTypeOrUnspecified.

#include "shared/JsonCoding.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace tw {

struct Rule {
    bool managed = false; // true when the entry came from the management console
    std::string title;
    std::string type;
    std::string domain; // the entry's expression

    template <typename Self, typename Coder> static void codeFields(Self& self, Coder& c) {
        c("domain", self.domain);
        c("type", self.type);
        c("managed", self.managed);
        c("title", self.title);
    }

    nlohmann::json toJson() const { return fieldsToJson(*this); }
    static Expected<Rule, DecodingError> fromJson(const nlohmann::json& value) { return fieldsFromJson<Rule>(value); }
    std::string encode() const { return encodeJson(*this); }
    static Expected<Rule, DecodingError> decode(std::string_view text) { return decodeJson<Rule>(text); }

    bool operator==(const Rule&) const = default;
};

/// Whether two lists hold the same rows, whatever their order: a list that only changed its order need not be
/// written again.
inline bool sameRuleRows(std::vector<Rule> a, std::vector<Rule> b) {
    if (a.size() != b.size()) return false;
    auto order = [](const Rule& x, const Rule& y) {
        return std::tie(x.domain, x.type, x.managed, x.title) < std::tie(y.domain, y.type, y.managed, y.title);
    };
    std::sort(a.begin(), a.end(), order);
    std::sort(b.begin(), b.end(), order);
    return a == b;
}

} // namespace tw
