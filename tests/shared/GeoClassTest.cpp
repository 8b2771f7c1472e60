/*
 * Checks the JSON form of a geolocation record and its notion of equality. The record's equality
 * looks at the coordinates alone, so the round-trip test compares JSON forms to cover the other
 * fields. The strictness test derives broken inputs from one valid sample, changing a single key
 * at a time, so an error can be tied to that key. The last test covers the use of the record as a
 * key in a hash set.
 */
#include "shared/GeoClass.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace tw {
namespace {

// Gives the text fields distinct values, so two fields swapped during encoding or decoding would
// show up in the JSON comparison.
GeoClass sample() {
    return {.id = *UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
            .ipAddress = "198.51.100.23",
            .timeStamp = 1733846400.25,
            .til = 86400,
            .countryCode = "NL",
            .country = "Netherlands",
            .region = "North Holland",
            .city = "Amsterdam",
            .latitude = "52.3740",
            .longitude = "4.8897"};
}

TEST(GeoClass, RoundTripsAllTenFields) {
    GeoClass g = sample();
    auto json = g.toJson();
    EXPECT_EQ(json, nlohmann::json::parse(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","ipAddress":"198.51.100.23",
        "timeStamp":1733846400.25,"til":86400,"countryCode":"NL","country":"Netherlands","region":"North Holland",
        "city":"Amsterdam","latitude":"52.3740","longitude":"4.8897"})"));
    auto back = GeoClass::decode(g.encode());
    ASSERT_TRUE(back);
    // Equality only looks at coordinates; compare the whole record through its JSON.
    EXPECT_EQ(back->toJson(), json);

    // Two equal records must both survive: a list keeps duplicates, unlike the set in the equality
    // test.
    auto list = decodeList<GeoClass>(encodeList(std::vector<GeoClass>{g, g}));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
}

TEST(GeoClass, DecodesLowerCaseIdsAndIntegralTimes) {
    // Shows the tolerated variations: a lower-case id is accepted and written back in upper case,
    // the whole number 7 becomes 7.0, and 86400.0 is taken as an integer because it has no
    // fractional part. Required texts may be empty, but not missing.
    auto back = GeoClass::decode(R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","ipAddress":"a","timeStamp":7,
        "til":86400.0,"countryCode":"","country":"","region":"","city":"","latitude":"0","longitude":"0"})");
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(back->id.toString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(back->timeStamp, 7.0);
    EXPECT_EQ(back->til, 86400);
}

TEST(GeoClass, EveryKeyIsRequiredAndTyped) {
    const auto full = sample().toJson();
    for (const auto& [key, _] : full.items()) {
        // Erases from a copy, since removing the key from the object being iterated would
        // invalidate the loop.
        auto missing = full;
        missing.erase(key);
        auto decoded = GeoClass::fromJson(missing);
        ASSERT_FALSE(decoded) << key;
        EXPECT_EQ(decoded.error().description(), "missing key \"" + key + "\"");
    }
    struct Case {
        const char* key;
        nlohmann::json value;
        DecodingError::Kind kind;
    };
    // A value of the wrong JSON type is a typeMismatch; one of the right type that cannot be
    // converted is dataCorrupted. Hence "86400" and 1.5 fail differently for the same key, as do
    // the number 1 and the text "not-a-uuid" for the id.
    const Case cases[] = {
        {"latitude", 52.374, DecodingError::Kind::typeMismatch}, // coordinates are texts
        {"til", "86400", DecodingError::Kind::typeMismatch},      {"til", 1.5, DecodingError::Kind::dataCorrupted},
        {"id", "not-a-uuid", DecodingError::Kind::dataCorrupted}, {"id", 1, DecodingError::Kind::typeMismatch},
        {"timeStamp", "1", DecodingError::Kind::typeMismatch},
    };
    for (const auto& c : cases) {
        auto bad = full;
        bad[c.key] = c.value;
        auto decoded = GeoClass::fromJson(bad);
        ASSERT_FALSE(decoded) << c.key << " = " << c.value;
        EXPECT_EQ(decoded.error().kind, c.kind) << c.key << " = " << c.value;
        // The path must name exactly the key that was replaced, which also shows that the
        // untouched keys caused no error.
        EXPECT_EQ(decoded.error().codingPath, c.key);
    }
}

TEST(GeoClass, EqualityAndHashGoByCoordinatesOnly) {
    GeoClass a = sample();
    GeoClass b = sample();
    b.id = UUID::random();
    b.ipAddress = "203.0.113.9";
    b.city = "Elsewhere";
    EXPECT_EQ(a, b);
    // Unordered containers require equal values to have equal hashes. A hash that took in the id
    // or city would break this and let duplicates into the set below.
    EXPECT_EQ(std::hash<GeoClass>{}(a), std::hash<GeoClass>{}(b));
    GeoClass c = sample();
    // Coordinates are compared as texts, so a change in the fourth decimal is enough to make a
    // different place.
    c.longitude = "4.8898";
    EXPECT_NE(a, c);
    GeoClass swapped = sample();
    // Catches a comparison that treats the pair as unordered: the same two texts in exchanged
    // roles are another place.
    std::swap(swapped.latitude, swapped.longitude);
    EXPECT_NE(a, swapped);

    std::unordered_set<GeoClass> pins{a, b, c};
    // Since a and b share their coordinates they collapse into one entry, and c adds the second.
    EXPECT_EQ(pins.size(), 2u);
}

} // namespace
} // namespace tw
