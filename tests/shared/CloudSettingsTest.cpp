/*
 * Checks the decoding of settings answers from JSON into MacSetting, GlobalSetting and the rule,
 * region and restriction types inside them. Unknown members are ignored and dropped on encoding,
 * but a required member that is missing or of the wrong kind fails the whole answer. Several
 * MacSetting tests start from the smallest accepted answer and change one thing, so an error can
 * be traced to that change.
 */
#include "shared/CloudSettings.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

constexpr const char* kMinimalMac = R"({"name":"office-mac","network":{},"whitelist":{"rules":[]},
    "blacklist":{"rules":[]},"geography":{"regions":[]}})";

// Parses anew on each call, so a test can change its copy without touching another's.
nlohmann::json minimalMac() {
    return nlohmann::json::parse(kMinimalMac);
}

TEST(MacSetting, MinimalAnswerHasNoRestrictions) {
    auto mac = MacSetting::decode(kMinimalMac);
    ASSERT_TRUE(mac) << mac.error().description();
    EXPECT_EQ(mac->name, "office-mac");
    EXPECT_TRUE(mac->network.empty());
    EXPECT_TRUE(mac->whitelist.rules.empty());
    EXPECT_TRUE(mac->geography.regions.empty());
    EXPECT_EQ(mac->restriction, std::nullopt);
    // An empty restriction is left out of the JSON rather than written as null.
    EXPECT_FALSE(mac->toJson().contains("restriction"));
}

TEST(MacSetting, RestrictionIsOptionalButStrictWhenPresent) {
    auto withAll = minimalMac();
    withAll["restriction"] = {{"training", true}, {"geographyLock", false}, {"allowLock", true}, {"denyLock", true}};
    auto mac = MacSetting::fromJson(withAll);
    ASSERT_TRUE(mac);
    EXPECT_EQ(mac->restriction, (Restrictions{true, false, true, true}));

    // An explicit null means the same as no member at all.
    auto withNull = minimalMac();
    withNull["restriction"] = nullptr;
    ASSERT_TRUE(MacSetting::fromJson(withNull));
    EXPECT_EQ(MacSetting::fromJson(withNull)->restriction, std::nullopt);

    // Once the object is present, all four flags are required; the error names the missing one and
    // where it belongs.
    auto lacking = minimalMac();
    lacking["restriction"] = {{"training", true}, {"geographyLock", false}, {"allowLock", true}};
    auto failed = MacSetting::fromJson(lacking);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description(), "missing key \"denyLock\" in restriction");
}

TEST(MacSetting, FullAnswerRoundTripsAndIgnoresExtraMembers) {
    auto decoded = MacSetting::decode(R"({
        "id": 991, "tenant": "t-1",
        "name": "office-mac",
        "network": {"advertising": true, "facebook": false, "cryptomining": true},
        "whitelist": {"rules": [{"expression": "*.corp.example", "title": "Corp", "type": "domain", "rid": 4}]},
        "blacklist": {"rules": [{"expression": "Tor", "type": "macos"}, {"expression": "x", "type": "Domain"}]},
        "geography": {"regions": ["RU", "kp"], "updated": "today"},
        "restriction": {"training": false, "geographyLock": true, "allowLock": false, "denyLock": false}})");
    ASSERT_TRUE(decoded) << decoded.error().description();
    EXPECT_EQ(decoded->network,
              (std::map<std::string, bool>{{"advertising", true}, {"cryptomining", true}, {"facebook", false}}));
    ASSERT_EQ(decoded->whitelist.rules.size(), 1u);
    EXPECT_EQ(decoded->whitelist.rules[0].title, "Corp");
    ASSERT_EQ(decoded->blacklist.rules.size(), 2u);
    EXPECT_EQ(decoded->blacklist.rules[0].title, std::nullopt);
    // The type is kept as raw text here. ruleTypeFromRaw would refuse Domain with its capital, but
    // decoding the answer does not.
    EXPECT_EQ(decoded->blacklist.rules[1].type, "Domain");
    EXPECT_EQ(decoded->geography.regions, (std::vector<std::string>{"RU", "kp"}));
    EXPECT_EQ(*MacSetting::decode(decoded->encode()), *decoded);
    // id was in the input but is not carried over, so it is gone after decoding.
    EXPECT_FALSE(decoded->toJson().contains("id"));
}

// Descriptions follow two patterns: a missing nested member is followed by the path of its parent,
// as in blacklist.rules[0], and a member of the wrong kind is preceded by its own path, as in
// geography.regions[1].
TEST(MacSetting, AnyMissingOrMistypedMemberFailsTheWholeAnswer) {
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        const char* description;
    };
    const Case cases[] = {
        {"no name", [](auto& j) { j.erase("name"); }, "missing key \"name\""},
        {"no network", [](auto& j) { j.erase("network"); }, "missing key \"network\""},
        {"no geography", [](auto& j) { j.erase("geography"); }, "missing key \"geography\""},
        {"no blacklist", [](auto& j) { j.erase("blacklist"); }, "missing key \"blacklist\""},
        {"no rules", [](auto& j) { j["whitelist"].erase("rules"); }, "missing key \"rules\" in whitelist"},
        {"network not bool", [](auto& j) { j["network"]["facebook"] = 1; },
         "network.facebook: expected boolean, found number"},
        {"network array", [](auto& j) { j["network"] = nlohmann::json::array(); },
         "network: expected object, found array"},
        {"region number",
         [](auto& j) {
             // The braces build a JSON array here, because the elements are not pairs that start
             // with a string.
             j["geography"]["regions"] = {"RU", 7};
         },
         "geography.regions[1]: expected string, found number"},
        {"rule without type",
         [](auto& j) {
             // Counting from outside, the braces stand for the array, the rule object and its one
             // member, so the array holds a single rule without a type.
             j["blacklist"]["rules"] = {{{"expression", "a"}}};
         },
         "missing key \"type\" in blacklist.rules[0]"},
        {"rule title number",
         [](auto& j) {
             j["blacklist"]["rules"] = {{{"expression", "a"}, {"type", "domain"}, {"title", 3}}};
         },
         "blacklist.rules[0].title: expected string, found number"},
        {"name null", [](auto& j) { j["name"] = nullptr; }, "name: expected string, found null"},
    };
    for (const auto& c : cases) {
        auto json = minimalMac();
        c.change(json);
        auto decoded = MacSetting::fromJson(json);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error().description(), c.description) << c.name;
    }
}

TEST(GlobalSetting, RoundTripsAndRequiresBothLists) {
    GlobalSetting g{.whitelist = {{{"ok.example", "OK", "domain"}}},
                    .blacklist = {{{"bad.example", std::nullopt, "domain"}}}};
    auto back = GlobalSetting::decode(g.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, g);
    // A rule without a title omits the member instead of writing null.
    EXPECT_EQ(g.toJson()["blacklist"]["rules"][0].contains("title"), false);

    auto missing = GlobalSetting::decode(R"({"whitelist":{"rules":[]}})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().description(), "missing key \"blacklist\"");
    // rules has to be an array; an empty object is not taken for an empty list.
    EXPECT_FALSE(GlobalSetting::decode(R"({"whitelist":{"rules":{}},"blacklist":{"rules":[]}})"));
}

TEST(RuleResponse, TitleIsOptionalTypeIsNot) {
    auto noTitle = RuleResponse::decode(R"({"expression":"a.example","type":"domain"})");
    ASSERT_TRUE(noTitle);
    EXPECT_EQ(noTitle->title, std::nullopt);
    EXPECT_EQ(noTitle->encode(), R"({"expression":"a.example","type":"domain"})");
    EXPECT_EQ(RuleResponse::decode(R"({"expression":"a.example"})").error().description(), "missing key \"type\"");
    EXPECT_EQ(*GeographyResponse::decode(R"({"regions":["de"]})"), GeographyResponse{{"de"}});
    // A default-constructed list equals a decoded empty one.
    EXPECT_EQ(*RulesListResponse::decode(R"({"rules":[]})"), RulesListResponse{});
}

} // namespace
} // namespace tw
