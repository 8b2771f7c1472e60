#include "shared/JsonCoding.h"

#include <gtest/gtest.h>

#include <limits>

namespace tw {
namespace {

using Kind = DecodingError::Kind;

TEST(JsonCoding, DescriptionsNameTheFaultAndWhereItIs) {
    EXPECT_EQ(DecodingError::keyNotFound("timestamp").description(), "missing key \"timestamp\"");
    EXPECT_EQ(DecodingError::keyNotFound("type").inElement(1).inMember("rules").inMember("whitelist").description(),
              "missing key \"type\" in whitelist.rules[1]");
    EXPECT_EQ(DecodingError::typeMismatch("expected string, found number").inMember("id").inElement(3).description(),
              "[3].id: expected string, found number");
    EXPECT_EQ(DecodingError::invalidJson("x").description(), "invalid JSON: x");
}

TEST(JsonCoding, ParseRefusesAnythingButOneJsonValue) {
    for (std::string_view text : {"", "   ", "{", "{\"a\":1} x", "[1,]", "{'a':1}", "nan", "\"\xff\""}) {
        auto parsed = json::parse(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().kind, Kind::invalidJson) << text;
        EXPECT_NE(parsed.error().description().find("parse error"), std::string::npos) << parsed.error().description();
    }
    EXPECT_TRUE(json::parse(" [1, 2] \n"));
}

TEST(JsonCoding, DumpReplacesBytesThatAreNotUtf8) {
    nlohmann::json value = {{"hostname", std::string("bad\xff\xfe"
                                                     "name")}};
    std::string text = json::dump(value);
    EXPECT_EQ(text, "{\"hostname\":\"bad\xEF\xBF\xBD\xEF\xBF\xBDname\"}");
    EXPECT_TRUE(json::parse(text));
}

TEST(JsonCoding, ScalarReadersAreStrict) {
    struct Case {
        const char* json;
        bool isString, isBool, isDouble, isInteger;
    };
    const Case cases[] = {
        {"\"1\"", true, false, false, false}, {"true", false, true, false, false},
        {"1", false, false, true, true},      {"-1", false, false, true, true},
        {"1.0", false, false, true, true},    {"1.5", false, false, true, false},
        {"null", false, false, false, false}, {"[]", false, false, false, false},
        {"{}", false, false, false, false},   {"18446744073709551615", false, false, true, false},
        {"1e300", false, false, true, false}, {"0", false, false, true, true},
    };
    for (const auto& c : cases) {
        auto v = *json::parse(c.json);
        EXPECT_EQ(bool(json::readString(v)), c.isString) << c.json;
        EXPECT_EQ(bool(json::readBool(v)), c.isBool) << c.json;
        EXPECT_EQ(bool(json::readDouble(v)), c.isDouble) << c.json;
        EXPECT_EQ(bool(json::readInteger(v)), c.isInteger) << c.json;
    }
    EXPECT_EQ(*json::readDouble(*json::parse("2")), 2.0);
    EXPECT_EQ(*json::readInteger(*json::parse("86400.0")), 86400);
    EXPECT_EQ(*json::readInteger(*json::parse("9223372036854775807")), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(*json::readInteger(*json::parse("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
    // Wrong JSON type is a type mismatch; the right type with an impossible value is corrupted data.
    EXPECT_EQ(json::readInteger(*json::parse("\"2\"")).error().kind, Kind::typeMismatch);
    EXPECT_EQ(json::readInteger(*json::parse("2.5")).error().kind, Kind::dataCorrupted);
    EXPECT_EQ(json::readInteger(*json::parse("9223372036854775808")).error().kind, Kind::dataCorrupted);
    EXPECT_EQ(json::readBool(*json::parse("1")).error().description(), "expected boolean, found number");
}

TEST(JsonCoding, UuidIsItsTextAndAnythingElseFails) {
    auto uuid = UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(uuid);
    EXPECT_EQ(toJsonValue(*uuid), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(*fromJsonValue<UUID>("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), *uuid);
    EXPECT_EQ(fromJsonValue<UUID>("not-a-uuid").error().kind, Kind::dataCorrupted);
    EXPECT_EQ(fromJsonValue<UUID>(42).error().kind, Kind::typeMismatch);
}

TEST(JsonCoding, ListsAndMapsFailWholeOnOneBadElement) {
    auto list = decodeJson<std::vector<std::string>>("[\"a\", \"b\", 3]");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().codingPath, "[2]");
    EXPECT_EQ(decodeJson<std::vector<std::string>>("{}").error().kind, Kind::typeMismatch);

    auto map = decodeJson<std::map<std::string, bool>>("{\"a\": true, \"b\": \"yes\"}");
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().description(), "b: expected boolean, found string");
    auto good = decodeJson<std::map<std::string, bool>>("{\"a\": true, \"b\": false}");
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, (std::map<std::string, bool>{{"a", true}, {"b", false}}));
    EXPECT_EQ(encodeJson(*good), "{\"a\":true,\"b\":false}");
}

TEST(JsonCoding, ObjectReaderKeepsTheFirstFault) {
    auto value = *json::parse(R"({"a": 1, "c": "x", "n": null})");
    JsonObjectReader r(value);
    EXPECT_EQ(r.required<std::int64_t>("a"), 1);
    EXPECT_EQ(r.optional<std::string>("n"), std::nullopt); // null reads as absent
    EXPECT_EQ(r.optional<std::string>("missing"), std::nullopt);
    EXPECT_FALSE(r.failed());
    r.required<std::string>("b");
    r.required<bool>("c");
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(r.error()->description(), "missing key \"b\"");

    JsonObjectReader notObject(*json::parse("[1]"));
    EXPECT_TRUE(notObject.failed());
    EXPECT_EQ(notObject.error()->description(), "expected object, found array");
}

TEST(JsonCoding, RequiredNullIsATypeMismatch) {
    auto value = *json::parse(R"({"a": null})");
    JsonObjectReader r(value);
    r.required<std::string>("a");
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(r.error()->kind, Kind::typeMismatch);
    EXPECT_EQ(r.error()->description(), "a: expected string, found null");
}

TEST(JsonCoding, DeeplyNestedInputFailsWithoutCrashing) {
    std::string deep(100000, '[');
    EXPECT_FALSE(decodeJson<std::vector<std::string>>(deep));
    deep += std::string(100000, ']');
    auto decoded = decodeJson<std::vector<std::string>>(deep);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, Kind::typeMismatch);
}

TEST(ThreatTypeCoding, EveryCaseIsItsBareInteger) {
    for (int raw = 0; raw < kThreatTypeCount; ++raw) {
        auto type = *threatTypeFromRaw(raw);
        EXPECT_EQ(encodeJson(type), std::to_string(raw));
        auto back = decodeJson<ThreatType>(std::to_string(raw));
        ASSERT_TRUE(back) << raw;
        EXPECT_EQ(*back, type);
    }
    EXPECT_EQ(*decodeJson<ThreatType>("29"), ThreatType::Activity);
    EXPECT_EQ(*decodeJson<ThreatType>("2.0"), ThreatType::Advertising);
}

TEST(ThreatTypeCoding, RefusesWhatIsNoCase) {
    struct Case {
        const char* json;
        DecodingError::Kind kind;
    };
    const Case cases[] = {
        {"30", DecodingError::Kind::dataCorrupted},
        {"-1", DecodingError::Kind::dataCorrupted},
        {"42", DecodingError::Kind::dataCorrupted},
        {"2.5", DecodingError::Kind::dataCorrupted},
        {"1e30", DecodingError::Kind::dataCorrupted},
        {"\"2\"", DecodingError::Kind::typeMismatch},
        {"\"Advertising\"", DecodingError::Kind::typeMismatch},
        {"{}", DecodingError::Kind::typeMismatch},
        {"null", DecodingError::Kind::typeMismatch},
        {"true", DecodingError::Kind::typeMismatch},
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
