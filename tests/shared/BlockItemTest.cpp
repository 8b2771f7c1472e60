/*
 * Checks how block list entries are told apart. A RuleKey is a rule type plus the exact
 * expression; ruleKey() on a BlockItem serves as the map key, while listKey() first drops one
 * leading star. The id is separate from both: a newly made item gets its own, so two items can
 * share a rule key and still compare unequal.
 */
#include "shared/BlockItem.h"

#include <gtest/gtest.h>

#include <unordered_map>

namespace tw {
namespace {

TEST(RuleType, RawValuesAreExact) {
    EXPECT_EQ(rawValue(RuleType::domain), "domain");
    EXPECT_EQ(rawValue(RuleType::macos), "macos");
    EXPECT_EQ(rawValue(RuleType::ios), "ios");
    EXPECT_EQ(rawValue(RuleType::unspecified), "unspecified");
    for (auto t : kAllRuleTypes)
        EXPECT_EQ(ruleTypeFromRaw(rawValue(t)), t);
    // Matching is by exact text, case and spaces included. ruleTypeFromRaw reports failure as
    // nullopt, while ruleTypeOrUnspecified falls back to a value.
    for (std::string_view text : {"Domain", "MACOS", "", " domain", "windows"}) {
        EXPECT_EQ(ruleTypeFromRaw(text), std::nullopt) << text;
        EXPECT_EQ(ruleTypeOrUnspecified(text), RuleType::unspecified) << text;
    }
}

TEST(RuleKey, IdentityIsTypeAndExactExpression) {
    struct Case {
        RuleKey a, b;
        bool equal;
    };
    const Case cases[] = {
        {{RuleType::domain, "example.com"}, {RuleType::domain, "example.com"}, true},
        {{RuleType::domain, "Example.com"}, {RuleType::domain, "example.com"}, false},
        {{RuleType::domain, "example.com"}, {RuleType::macos, "example.com"}, false},
        {{RuleType::domain, "example.com "}, {RuleType::domain, "example.com"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.expression << " / " << c.b.expression;
        // Equal keys must hash alike for unordered_map to find them. Unequal keys may collide, so
        // nothing is demanded of them.
        if (c.equal) {
            EXPECT_EQ(std::hash<RuleKey>{}(c.a), std::hash<RuleKey>{}(c.b));
        }
    }
}

TEST(RuleKey, ListKeyDropsOneLeadingStar) {
    struct Case {
        RuleType type;
        const char* expression;
        const char* key;
    };
    // Only a star in first place counts, and only one: **example.com keeps its second star,
    // ex*ample.com is unchanged, and a lone star leaves an empty expression.
    const Case cases[] = {
        {RuleType::domain, "*example.com", "example.com"},
        {RuleType::domain, "*.example.com", ".example.com"},
        {RuleType::domain, "**example.com", "*example.com"},
        {RuleType::domain, "ex*ample.com", "ex*ample.com"},
        {RuleType::domain, "*", ""},
        {RuleType::domain, "", ""},
        {RuleType::macos, "*Finder", "Finder"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RuleKey::of(c.type, c.expression), (RuleKey{c.type, c.key})) << c.expression;
        BlockItem item;
        item.type = c.type;
        item.expression = c.expression;
        EXPECT_EQ(item.listKey(), (RuleKey{c.type, c.key})) << c.expression;
    }
}

TEST(RuleKey, MapKeepsOneEntryPerTypeAndExpression) {
    std::unordered_map<RuleKey, BlockItem> items;
    auto add = [&](RuleSource source, RuleType type, std::string expression) {
        BlockItem item;
        item.source = source;
        item.type = type;
        item.expression = std::move(expression);
        // Assignment through operator[] overwrites, so the last item added under a key wins;
        // insert would keep the first.
        items[item.ruleKey()] = item;
    };
    add(RuleSource::defaultItem, RuleType::domain, "example.com");
    add(RuleSource::managedSetting, RuleType::domain, "example.com"); // replaces the default entry
    add(RuleSource::localSetting, RuleType::macos, "example.com");
    add(RuleSource::localSetting, RuleType::domain, "Example.com");
    // Four items were added, and the two for domain example.com share one place. Example.com
    // differs by case and has its own.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items.at({RuleType::domain, "example.com"}).source, RuleSource::managedSetting);
}

TEST(BlockItem, EveryEntryMadeGetsItsOwnId) {
    BlockItem a;
    a.expression = "example.com";
    BlockItem b;
    b.expression = "example.com";
    EXPECT_FALSE(a.id.isNil());
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.ruleKey(), b.ruleKey()); // same identity in a list, different rows on screen
    EXPECT_EQ(a.title, "");
    BlockItem copy = a; // copies keep the id
    EXPECT_EQ(copy, a);
}

} // namespace
} // namespace tw
