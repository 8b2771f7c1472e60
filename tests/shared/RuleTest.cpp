/*
 * Checks how a Rule travels between its struct, a JSON object and a stored list. One test sends
 * rows there and back and compares them whole; the other feeds incomplete or wrongly typed objects
 * and fixes the error text.
 */
#include "shared/Rule.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(Rule, RoundTripsARow) {
    Rule rule{.managed = true, .title = "Ads", .type = "domain", .domain = "*.ads.example"};
    auto json = rule.toJson();
    // Compared as parsed values, so the order of the members in the text does not matter.
    EXPECT_EQ(json,
              nlohmann::json::parse(R"({"managed":true,"title":"Ads","type":"domain","domain":"*.ads.example"})"));
    EXPECT_EQ(*Rule::decode(rule.encode()), rule);

    // The second row has an empty title and a capitalised type, which shows that neither is
    // refused or normalised.
    std::vector<Rule> rows{rule, {false, "", "Domain", "Finder"}};
    auto back = decodeList<Rule>(encodeList(rows));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, rows);
    EXPECT_EQ((*back)[1].type, "Domain"); // kept as text
}

TEST(Rule, AllFourMembersAreRequired) {
    struct Case {
        const char* json;
        const char* description;
    };
    // JSON types are not converted into each other: the string "true" and the number 0 are both
    // refused as booleans, and a null title is a type error, not a missing key.
    const Case cases[] = {
        {R"({"title":"","type":"domain","domain":"a"})", "missing key \"managed\""},
        {R"({"managed":false,"type":"domain","domain":"a"})", "missing key \"title\""},
        {R"({"managed":false,"title":"","domain":"a"})", "missing key \"type\""},
        {R"({"managed":false,"title":"","type":"domain"})", "missing key \"domain\""},
        {R"({"managed":"true","title":"","type":"domain","domain":"a"})", "managed: expected boolean, found string"},
        {R"({"managed":0,"title":"","type":"domain","domain":"a"})", "managed: expected boolean, found number"},
        {R"({"managed":false,"title":null,"type":"domain","domain":"a"})", "title: expected string, found null"},
    };
    for (const auto& c : cases) {
        auto decoded = Rule::decode(c.json);
        ASSERT_FALSE(decoded) << c.json;
        EXPECT_EQ(decoded.error().description(), c.description) << c.json;
    }
    // One bad row fails the whole stored list.
    auto list = decodeList<Rule>(R"([{"managed":false,"title":"","type":"domain","domain":"a"},{"domain":"b"}])");
    ASSERT_FALSE(list);
    // Indexes count from zero, so the second row, which has only a domain, is [1].
    EXPECT_EQ(list.error().codingPath, "[1]");
}

} // namespace
} // namespace tw
