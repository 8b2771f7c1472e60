/*
 * Pins the JSON form of RuleSource: an object in which one recognised member names the case and
 * holds an object. The first test fixes the encoded text and sends every source back through the
 * decoder, the second lists looser input that must still decode, and the third fixes the error
 * kind and wording for input that must not.
 */
#include "shared/RuleSource.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(RuleSource, EncodesAsOneMemberHoldingAnEmptyObject) {
    EXPECT_EQ(encodeJson(RuleSource::defaultItem), R"({"defaultItem":{}})");
    EXPECT_EQ(encodeJson(RuleSource::localSetting), R"({"localSetting":{}})");
    EXPECT_EQ(encodeJson(RuleSource::managedSetting), R"({"managedSetting":{}})");
    for (auto s : kAllRuleSources)
        EXPECT_EQ(*decodeJson<RuleSource>(encodeJson(s)), s);
}

TEST(RuleSource, DecodesTheOneMemberThatNamesACase) {
    struct Case {
        const char* json;
        RuleSource want;
    };
    // Unknown members do not count towards the one expected, so {"defaultItem": {}, "other": 5}
    // still decodes.
    const Case cases[] = {
        {R"({"localSetting": {}})", RuleSource::localSetting},
        {R"({"localSetting": {"x": 1}})", RuleSource::localSetting}, // contents are not read
        {R"({"defaultItem": {}, "other": 5})", RuleSource::defaultItem},
        {R"({"managedSetting": {}, "LocalSetting": {}})", RuleSource::managedSetting}, // names are exact
    };
    for (const auto& c : cases) {
        auto decoded = decodeJson<RuleSource>(c.json);
        // Fatal on purpose: the next line dereferences the result, which holds no value after a
        // failed decode.
        ASSERT_TRUE(decoded) << c.json << ": " << decoded.error().description();
        EXPECT_EQ(*decoded, c.want) << c.json;
    }
}

TEST(RuleSource, RefusesZeroOrSeveralCasesAndNonObjects) {
    struct Case {
        const char* json;
        const char* description;
    };
    // Zero, two or three recognised names give the same message. With exactly one, a value that is
    // no object is reported under that member's name, and null counts as a wrong value, not as an
    // absent member.
    const Case cases[] = {
        {R"({})", "Invalid number of keys found, expected one."},
        {R"({"other": {}})", "Invalid number of keys found, expected one."},
        {R"({"defaultItem": {}, "managedSetting": {}})", "Invalid number of keys found, expected one."},
        {R"({"defaultItem": {}, "localSetting": {}, "managedSetting": {}})",
         "Invalid number of keys found, expected one."},
        {R"({"localSetting": true})", "localSetting: expected object, found boolean"},
        {R"({"localSetting": null})", "localSetting: expected object, found null"},
        {R"("localSetting")", "expected object, found string"},
        {R"(1)", "expected object, found number"},
    };
    for (const auto& c : cases) {
        auto decoded = decodeJson<RuleSource>(c.json);
        ASSERT_FALSE(decoded) << c.json;
        EXPECT_EQ(decoded.error().kind, DecodingError::Kind::typeMismatch) << c.json;
        EXPECT_EQ(decoded.error().description(), c.description) << c.json;
    }
}

} // namespace
} // namespace tw
