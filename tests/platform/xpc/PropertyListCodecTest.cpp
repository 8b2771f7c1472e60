/*
 * Checks the translation between settings values and D-Bus variants in both directions. A
 * dictionary with all the tested kinds goes out and back and must compare equal, and the signature
 * of each encoded kind is pinned, since both ends of the bus have to agree on it. Hand-built
 * variants then show what decoding refuses: foreign types, unknown tags and excessive nesting. A
 * refusal comes back as an error text that leads to the offending entry.
 */
#include "platform/xpc/PropertyListCodec.h"

#include <gtest/gtest.h>

#include <sdbus-c++/Types.h>

using namespace tw;
using namespace tw::platform;

namespace {

PropertyDictionary everyKind() {
    // Some values are picked to expose a lossy path. 9007199254740993 is 2^53 + 1, which a double
    // would round to 9007199254740992, and 1.0 would turn into an integer if whole reals were not
    // kept apart. The empty containers have no elements from which their kind could be told.
    return PropertyDictionary{
        {"string", "text"},
        {"empty string", ""},
        {"bool", true},
        {"integer", std::int64_t{-42}},
        {"large integer", std::int64_t{9007199254740993}},
        {"real", 2.5},
        {"lastUpdatedRules", Date{1733000000.25}},
        {"data", Data{0x00, 0xff, 0x10}},
        {"array", PropertyArray{PropertyValue("a"), PropertyValue(std::int64_t{1}), PropertyValue(Date{5})}},
        {"dictionary", PropertyDictionary{{"nested", PropertyDictionary{{"deep", false}}}, {"n", 1.0}}},
        {"empty array", PropertyArray{}},
        {"empty dictionary", PropertyDictionary{}},
    };
}

} // namespace

TEST(PropertyListCodec, EveryKindSurvivesTheRoundTripWithItsType) {
    const auto original = everyKind();
    auto decoded = decodePropertyDictionary(encodePropertyDictionary(original));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, original);
    // A date must stay a date, not become a number.
    EXPECT_EQ(decoded->at("lastUpdatedRules").type(), PropertyValue::Type::date);
    EXPECT_EQ(decoded->at("integer").type(), PropertyValue::Type::integer);
    EXPECT_EQ(decoded->at("real").type(), PropertyValue::Type::real);
}

TEST(PropertyListCodec, WireSignatures) {
    struct Case {
        const char* name;
        PropertyValue value;
        const char* signature;
    };
    // A date travels as a struct of a tag string and a double, because a bare double could not be
    // told from a real. Array elements and dictionary values are wrapped in variants, so even an
    // empty array has the full signature "av".
    const Case cases[] = {
        {"string", PropertyValue("x"), "s"},
        {"bool", PropertyValue(false), "b"},
        {"integer", PropertyValue(std::int64_t{7}), "x"},
        {"real", PropertyValue(0.5), "d"},
        {"date", PropertyValue(Date{1}), "(sd)"},
        {"data", PropertyValue(Data{1, 2}), "ay"},
        {"array", PropertyValue(PropertyArray{}), "av"},
        {"dictionary", PropertyValue(PropertyDictionary{}), "a{sv}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encodePropertyValue(c.value).peekValueType(), c.signature) << c.name;
}

TEST(PropertyListCodec, RefusesWhatIsNoSettingsValueAndNamesTheKey) {
    struct Case {
        const char* name;
        sdbus::Variant variant;
        const char* mentions;
    };
    // These are all valid on D-Bus but outside the codec's own set. Integers are accepted as 64
    // bits only, so "i" is not widened. The struct tagged "time" has the signature of a date,
    // (sd), and fails on its tag alone. In the nested case the first element is fine, so the error
    // must carry the index [1].
    const Case cases[] = {
        {"int32", sdbus::Variant(std::int32_t{1}), "unsupported type i"},
        {"object path", sdbus::Variant(sdbus::ObjectPath("/a")), "unsupported type o"},
        {"unknown struct", sdbus::Variant(sdbus::Struct<std::int32_t, std::int32_t>(1, 2)), "unsupported type (ii)"},
        {"unknown tag", sdbus::Variant(sdbus::Struct<std::string, double>("time", 1.0)), "unknown tagged value"},
        {"array of strings", sdbus::Variant(std::vector<std::string>{"a"}), "unsupported type as"},
        {"nested bad value",
         sdbus::Variant(
             std::vector<sdbus::Variant>{sdbus::Variant(std::string("ok")), sdbus::Variant(std::uint32_t{3})}),
         "[1]: unsupported type u"},
    };
    for (const auto& c : cases) {
        // The good entry shows that one bad value refuses the whole dictionary and that the error
        // names the right key.
        BusPropertyDictionary dictionary{{"good", sdbus::Variant(std::string("fine"))}, {"bad", c.variant}};
        auto decoded = decodePropertyDictionary(dictionary);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_NE(decoded.error().find("\"bad\""), std::string::npos) << c.name << ": " << decoded.error();
        EXPECT_NE(decoded.error().find(c.mentions), std::string::npos) << c.name << ": " << decoded.error();
    }
}

TEST(PropertyListCodec, RefusesNestingBeyondTheLimit) {
    sdbus::Variant deep(std::string("leaf"));
    // Each turn wraps the value in one more array. If the limit were 10, this would put 12 arrays
    // around the leaf, and the second loop below 9, which must still decode.
    for (int i = 0; i < kPropertyMaxDepth + 2; ++i)
        deep = sdbus::Variant(std::vector<sdbus::Variant>{deep});
    auto decoded = decodePropertyValue(deep);
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().find("nested too deeply"), std::string::npos) << decoded.error();

    sdbus::Variant shallow(std::string("leaf"));
    for (int i = 0; i < kPropertyMaxDepth - 1; ++i)
        shallow = sdbus::Variant(std::vector<sdbus::Variant>{shallow});
    EXPECT_TRUE(decodePropertyValue(shallow));
}
