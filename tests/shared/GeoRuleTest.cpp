/*
 * Checks how a country rule is built from a code: the code is lower-cased, an English country name
 * is looked up and the source is stored as given. An unrecognised code still yields a rule, with
 * "Unknown Country" as its name. The one refusal tested is "uk", in any mix of case.
 */
#include "shared/GeoRule.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(GeoRule, TakesTheLowerCaseCodeAndTheEnglishName) {
    struct Case {
        const char* code;
        const char* isoCode;
        const char* country;
    };
    // The lookup ignores the case of the input, so "GB" and "gb" give the same rule. Codes of the
    // wrong length, even the empty text, are kept in lower case and not rejected, so callers
    // cannot take success as proof that a country exists.
    const Case cases[] = {
        {"GB", "gb", "United Kingdom"},    {"gb", "gb", "United Kingdom"},
        {"De", "de", "Germany"},           {"RU", "ru", "Russia"},
        {"NL", "nl", "Netherlands"},       {"us", "us", "United States"},
        {"ZZ", "zz", "Unknown Country"},   // "unknown region" is no country
        {"QO", "qo", "Unknown Country"},   // private use
        {"419", "419", "Unknown Country"}, // a continent, not an ISO 3166 country
        {"GBR", "gbr", "Unknown Country"}, {"", "", "Unknown Country"},
        {"g", "g", "Unknown Country"},     {"Ab", "ab", "Unknown Country"},
    };
    for (const auto& c : cases) {
        auto rule = GeoRule::make(c.code, RuleSource::localSetting);
        ASSERT_TRUE(rule) << c.code;
        EXPECT_EQ(rule->isoCode, c.isoCode) << c.code;
        EXPECT_EQ(rule->country, c.country) << c.code;
        EXPECT_EQ(rule->source, RuleSource::localSetting);
    }
    // A second source value shows that the source is passed through and not fixed to the one used
    // above.
    auto managed = GeoRule::make("CN", RuleSource::managedSetting);
    ASSERT_TRUE(managed);
    EXPECT_EQ(managed->source, RuleSource::managedSetting);
    EXPECT_EQ(managed->country, "China");
}

TEST(GeoRule, RefusesUkInAnyCase) {
    for (const char* code : {"uk", "UK", "Uk", "uK"}) {
        auto rule = GeoRule::make(code, RuleSource::defaultItem);
        ASSERT_FALSE(rule) << code;
        EXPECT_EQ(rule.error(), GeoRuleValidationError::invalidISOCode);
    }
    // The refusal covers the whole code, not a prefix: "ukr" passes, and so does "UA", the code of
    // Ukraine.
    EXPECT_TRUE(GeoRule::make("ukr", RuleSource::defaultItem));
    EXPECT_TRUE(GeoRule::make("UA", RuleSource::defaultItem));
}

TEST(GeoRule, OddTextIsHandledSafely) {
    // The explicit length is needed because construction from a plain literal would stop at the
    // NUL and leave just "G".
    std::string withNul("G\0B", 3);
    // Covers an embedded NUL, bytes that are not UTF-8, a very long text and a trailing blank. The
    // last shows that input is not trimmed: "GB " is not taken for "GB".
    for (const std::string& code : {withNul, std::string("\xff\xfe"), std::string(10000, 'a'), std::string("GB ")}) {
        auto rule = GeoRule::make(code, RuleSource::localSetting);
        ASSERT_TRUE(rule);
        EXPECT_EQ(rule->country, "Unknown Country");
    }
}

} // namespace
} // namespace tw
