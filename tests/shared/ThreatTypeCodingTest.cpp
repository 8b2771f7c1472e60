/*
 * Checks that a ThreatType is written as a bare JSON integer and that only whole numbers in range
 * are read back. The first test walks through each raw value below kThreatTypeCount, the second
 * sorts refused input by error kind. The last valid number, 29, also stands here as a literal, so
 * a new case needs changes here too.
 */
#include "shared/ThreatTypeCoding.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(ThreatTypeCoding, EveryCaseIsItsBareInteger) {
    for (int raw = 0; raw < kThreatTypeCount; ++raw) {
        auto type = *threatTypeFromRaw(raw);
        EXPECT_EQ(encodeJson(type), std::to_string(raw));
        auto back = decodeJson<ThreatType>(std::to_string(raw));
        ASSERT_TRUE(back) << raw;
        EXPECT_EQ(*back, type);
    }
    EXPECT_EQ(*decodeJson<ThreatType>("29"), ThreatType::Activity);
    // A zero fraction is still a whole number, whereas 2.5 is refused below.
    EXPECT_EQ(*decodeJson<ThreatType>("2.0"), ThreatType::Advertising);
}

TEST(ThreatTypeCoding, RefusesWhatIsNoCase) {
    struct Case {
        const char* json;
        DecodingError::Kind kind;
    };
    // A number that matches no case is dataCorrupted, even 1e30, which is far beyond the integer
    // types; anything but a number is typeMismatch, including a case's name in quotes.
    const Case cases[] = {
        {"30", DecodingError::Kind::dataCorrupted},          {"-1", DecodingError::Kind::dataCorrupted},
        {"42", DecodingError::Kind::dataCorrupted},          {"2.5", DecodingError::Kind::dataCorrupted},
        {"1e30", DecodingError::Kind::dataCorrupted},        {"\"2\"", DecodingError::Kind::typeMismatch},
        {"\"Advertising\"", DecodingError::Kind::typeMismatch}, {"{}", DecodingError::Kind::typeMismatch},
        {"null", DecodingError::Kind::typeMismatch},         {"true", DecodingError::Kind::typeMismatch},
    };
    for (const auto& c : cases) {
        auto decoded = decodeJson<ThreatType>(c.json);
        ASSERT_FALSE(decoded) << c.json;
        EXPECT_EQ(decoded.error().kind, c.kind) << c.json;
    }
    EXPECT_EQ(decodeJson<ThreatType>("42").error().description(), "42 is not a threat type (0-29)");
}

} // namespace
} // namespace tw
