/*
 * Checks that the four restriction flags survive encoding and decoding, and that decoding is
 * strict about missing or mistyped flags.
 */
#include "shared/Restrictions.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(Restrictions, RoundTripsEveryCombination) {
    for (int bits = 0; bits < 16; ++bits) {
        // Each bit drives one flag, so 0 to 15 covers all combinations; 5, for example, sets
        // training and allowLock.
        Restrictions r{bool(bits & 1), bool(bits & 2), bool(bits & 4), bool(bits & 8)};
        auto back = Restrictions::decode(r.encode());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, r);
    }
    // Comparing parsed JSON ignores key order and spacing and ties each field to its key.
    EXPECT_EQ((Restrictions{true, false, true, false}).toJson(),
              nlohmann::json::parse(R"({"training":true,"geographyLock":false,"allowLock":true,"denyLock":false})"));
}

TEST(Restrictions, EveryFlagIsRequiredAndBoolean) {
    struct Case {
        const char* json;
        const char* description;
    };
    // The first bad flag in field order is the one reported: with only training given, three are
    // missing but geographyLock is named. Numbers and strings are not converted, so 1 and "true"
    // are refused.
    const Case cases[] = {
        {R"({"training": false, "geographyLock": true, "allowLock": false})", "missing key \"denyLock\""},
        {R"({"training": true})", "missing key \"geographyLock\""},
        {R"({})", "missing key \"training\""},
        {R"({"training":1,"geographyLock":true,"allowLock":false,"denyLock":false})",
         "training: expected boolean, found number"},
        {R"({"training":true,"geographyLock":"true","allowLock":false,"denyLock":false})",
         "geographyLock: expected boolean, found string"},
        {R"({"training":true,"geographyLock":true,"allowLock":null,"denyLock":false})",
         "allowLock: expected boolean, found null"},
        {R"(null)", "expected object, found null"},
    };
    for (const auto& c : cases) {
        auto decoded = Restrictions::decode(c.json);
        ASSERT_FALSE(decoded) << c.json;
        EXPECT_EQ(decoded.error().description(), c.description) << c.json;
    }
    // An unknown key is ignored, not refused.
    auto extra =
        Restrictions::decode(R"({"training":true,"geographyLock":true,"allowLock":false,"denyLock":true,"x":1})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(*extra, (Restrictions{true, true, false, true}));
}

} // namespace
} // namespace tw
