/*
 * Pins the JSON form of an event record by sending values through encode or toJson and reading
 * them back with decode. The tests share one fully populated record and derive their variants by
 * resetting or replacing fields on a copy. Between them they fix three contracts: what is written
 * for absent optionals, which inputs are refused and with which message, and that a list fails as
 * a whole on one bad element. Decode results are asserted before they are dereferenced in most
 * places, because a failed result holds an error and no record.
 */
#include "shared/EventLog.h"

#include "shared/UUID.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace tw {
namespace {

// Sets the optional texts as well as the required fields, so a test can drop one and know that the
// difference comes from that field alone. It returns a fresh value on each call, which lets tests
// change their copy freely.
EventLog fullEvent() {
    return {.id = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
            .threatType = ThreatType::Advertising,
            .timestamp = 1733846400.123456,
            .hostname = "ads.example.com",
            .processName = "Safari",
            .ipAddress = "203.0.113.7",
            .port = "443"};
}

TEST(EventLog, RoundTripsWithAndWithoutOptionals) {
    // Sets only the id and threat type, leaving the optional texts absent and the timestamp at its
    // default. This is the smallest record the loop below sends through.
    EventLog bare;
    bare.id = "1";
    bare.threatType = ThreatType::Activity;
    EventLog partial = fullEvent();
    partial.processName.reset();
    partial.port.reset();
    for (const auto& event : {fullEvent(), bare, partial}) {
        auto back = EventLog::decode(event.encode());
        // Stops the test here on failure, since the next line dereferences the result.
        ASSERT_TRUE(back) << event.encode();
        EXPECT_EQ(*back, event) << event.encode();
    }
    // Present-but-empty texts stay present.
    EventLog empty = bare;
    empty.hostname = "";
    EXPECT_EQ(*EventLog::decode(empty.encode()), empty);
    // Guards the distinction itself: if encoding dropped empty texts, or equality treated "" like
    // an absent value, the two records would look alike.
    EXPECT_NE(empty, bare);
}

TEST(EventLog, WritesTheFieldsAsTheirKeysAndLeavesAbsentOnesOut) {
    EventLog event = fullEvent();
    event.hostname.reset();
    auto json = event.toJson();
    // Comparing parsed values makes member order and spacing irrelevant. The enum travels as its
    // raw number, so Advertising must appear as 2, while the port stays a text.
    EXPECT_EQ(json, nlohmann::json::parse(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","threatType":2,
        "timestamp":1733846400.123456,"processName":"Safari","ipAddress":"203.0.113.7","port":"443"})"));
    EXPECT_FALSE(json.contains("hostname"));
    // None of the field values contains these letters, so a hit could only come from an absent
    // field written as a null member.
    EXPECT_EQ(event.encode().find("null"), std::string::npos);
}

TEST(EventLog, TimestampRoundTripsExactly) {
    // The fixed seed repeats the same generator output on each run, so a failing value can be
    // reproduced.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> dist(0, 4e9);
    // Mixes ordinary times with the extremes of double. Near 1733846400 adjacent doubles lie
    // 2^-22, about 0.00000024, apart, so an encoder that writes too few digits would land on a
    // neighbour. The largest and the smallest subnormal value test the exponent range, and -1.5
    // the sign.
    std::vector<double> values{0.1,
                               1e-300,
                               1733846400.0000002,
                               std::nextafter(1733846400.0, 2e9),
                               std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::denorm_min(),
                               -1.5};
    for (int i = 0; i < 1000; ++i)
        values.push_back(dist(rng));
    for (double t : values) {
        EventLog event;
        event.id = "x";
        event.timestamp = t;
        auto back = EventLog::decode(event.encode());
        ASSERT_TRUE(back);
        // Exact comparison is intended: a tolerance would hide the loss of the last bits this test
        // looks for.
        EXPECT_EQ(back->timestamp, t) << event.encode();
    }
    // A whole number of seconds may come without a fraction.
    auto whole = EventLog::decode(R"({"id":"x","threatType":0,"timestamp":2})");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->timestamp, 2.0);
}

TEST(EventLog, DecodesOptionalsAbsentOrNullAndIgnoresOtherMembers) {
    // For an optional text, null and a missing key both decode to nullopt: hostname takes the
    // first way, port the second. The unknown member "severity" must not cause an error, so
    // records with additional members stay readable.
    auto decoded = EventLog::decode(R"({"id":"a","threatType":17,"timestamp":1.5,"hostname":null,"ipAddress":"::1",
        "severity":"high"})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->threatType, ThreatType::DenyList);
    EXPECT_EQ(decoded->hostname, std::nullopt);
    EXPECT_EQ(decoded->port, std::nullopt);
    EXPECT_EQ(decoded->ipAddress, "::1");
}

TEST(EventLog, RefusesWhatTheRecordDoesNotAllow) {
    struct Case {
        const char* json;
        DecodingError::Kind kind;
        // A null pointer here means that only the kind is checked.
        const char* description;
    };
    using K = DecodingError::Kind;
    // A required key that is missing gives keyNotFound, while one present with null gives
    // typeMismatch, unlike the optionals. A number of the right JSON type but outside 0-29, such
    // as 42, is dataCorrupted. Errors about a field's value start with its name, whereas a wrong
    // top-level type has no path to show. The last text lacks its closing brace, so it fails
    // before any field is looked at.
    const Case cases[] = {
        {R"({"id":"a","threatType":2})", K::keyNotFound, "missing key \"timestamp\""},
        {R"({"threatType":2,"timestamp":1})", K::keyNotFound, "missing key \"id\""},
        {R"({"id":"a","timestamp":1})", K::keyNotFound, "missing key \"threatType\""},
        {R"({"id":"a","threatType":42,"timestamp":1})", K::dataCorrupted, "threatType: 42 is not a threat type (0-29)"},
        {R"({"id":"a","threatType":"2","timestamp":1})", K::typeMismatch, "threatType: expected integer, found string"},
        {R"({"id":"a","threatType":2,"timestamp":"1"})", K::typeMismatch, "timestamp: expected number, found string"},
        {R"({"id":"a","threatType":2,"timestamp":1,"port":443})", K::typeMismatch,
         "port: expected string, found number"},
        {R"({"id":5,"threatType":2,"timestamp":1})", K::typeMismatch, "id: expected string, found number"},
        {R"({"id":"a","threatType":2,"timestamp":null})", K::typeMismatch, "timestamp: expected number, found null"},
        {R"([{"id":"a","threatType":2,"timestamp":1}])", K::typeMismatch, "expected object, found array"},
        {R"({"id":"a","threatType":2,"timestamp":1)", K::invalidJson, nullptr},
    };
    for (const auto& c : cases) {
        auto decoded = EventLog::decode(c.json);
        ASSERT_FALSE(decoded) << c.json;
        EXPECT_EQ(decoded.error().kind, c.kind) << c.json;
        if (c.description) {
            EXPECT_EQ(decoded.error().description(), c.description) << c.json;
        }
    }
}

TEST(EventLog, ListRoundTripsAndOneBadEventFailsIt) {
    std::vector<EventLog> events;
    for (int i = 0; i < 50; ++i) {
        EventLog e = fullEvent();
        e.id = UUID::random().toString();
        // The remainder keeps the raw value within the valid range, so the dereference holds a
        // type, and the list runs through many different types.
        e.threatType = *threatTypeFromRaw(i % kThreatTypeCount);
        e.timestamp += i * 0.001;
        // Drops the host name from 17 of the 50 events (0, 3, ... 48), so records with and without
        // it sit side by side in one list.
        if (i % 3 == 0) e.hostname.reset();
        events.push_back(e);
    }
    auto back = decodeList<EventLog>(encodeList(events));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, events);
    EXPECT_EQ(*decodeList<EventLog>("[]"), std::vector<EventLog>{});

    // The first element is valid and the second has raw value 30, one past the end. The whole
    // decode must fail instead of returning a shortened list, and the path carries the zero-based
    // index, [1].
    auto bad =
        decodeList<EventLog>(R"([{"id":"a","threatType":1,"timestamp":1},{"id":"b","threatType":30,"timestamp":1}])");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().description(), "[1].threatType: 30 is not a threat type (0-29)");
}

TEST(EventLog, HostNamesThatAreNotUtf8StillEncode) {
    EventLog event = fullEvent();
    // 0xC3 opens a two-byte UTF-8 sequence, but "a" cannot continue it. The literal is split
    // because a hex escape takes every hex digit that follows, and the "a" of "ample" is one.
    event.hostname = std::string("ex\xC3"
                                 "ample.com");
    auto back = EventLog::decode(event.encode());
    ASSERT_TRUE(back);
    // The stray byte comes back as U+FFFD, encoded EF BF BD, and the letters around it survive.
    // The round trip is therefore lossy for such names, but the event is kept.
    EXPECT_EQ(back->hostname, "ex\xEF\xBF\xBD"
                              "ample.com");
}

} // namespace
} // namespace tw
