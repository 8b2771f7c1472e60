// The text forms write and read records without a document tree; they must agree with the tree forms
// (nlohmann::json) on every input: the same records from the same text, the same errors.

#include "shared/CloudSettings.h"
#include "shared/EventLog.h"
#include "shared/GeoClass.h"
#include "shared/JsonCoding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <iostream>
#include <limits>
#include <random>

namespace tw {
namespace {

// The answer of the tree path alone.
template <typename T> Expected<T, DecodingError> treeDecode(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return unexpected(parsed.error());
    return JsonCoding<T>::decode(*parsed);
}

template <typename T> nlohmann::json asTree(const T& value) {
    return toJsonValue(value);
}

// Whatever the fast reader accepts, the tree path must accept with the very same records; and the public
// decoder must answer exactly as the tree path does.
template <typename T> void expectAgreement(std::string_view text, int* fastTaken = nullptr) {
    auto tree = treeDecode<std::vector<T>>(text);
    if (auto fast = json::fastDecodeList<T>(text)) {
        ASSERT_TRUE(tree) << "fast path took what the parser refuses: " << text << "\n" << tree.error().description();
        ASSERT_EQ(asTree(*fast), asTree(*tree)) << text;
        if (fastTaken) ++*fastTaken;
    }
    auto decoded = decodeList<T>(text);
    ASSERT_EQ(bool(decoded), bool(tree)) << text;
    if (decoded) {
        ASSERT_EQ(asTree(*decoded), asTree(*tree)) << text;
    } else {
        ASSERT_EQ(decoded.error(), tree.error()) << text;
    }
}

std::vector<EventLog> sampleEvents() {
    std::vector<EventLog> events;
    EventLog a;
    a.id = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    a.threatType = ThreatType::Phishing;
    a.timestamp = 1733846400.123456;
    a.hostname = "login.example.com";
    a.processName = "Safari";
    a.ipAddress = "203.0.113.7";
    a.port = "443";
    events.push_back(a);
    EventLog b;
    b.id = "b";
    b.threatType = ThreatType::Activity;
    b.timestamp = 2;
    b.processName = "Bücher \"Reader\"\\\n\t\x01/ 日本 🚀";
    events.push_back(b);
    return events;
}

TEST(JsonText, WriterAgreesWithTheTreeWriter) {
    std::vector<std::string> texts{"",
                                   "plain",
                                   "quote\" backslash\\ slash/",
                                   "\b\f\n\r\t\x01\x1f\x7f",
                                   "é日本🚀",
                                   "bad\xff",
                                   "cut\xE6\x97",
                                   "\xED\xA0\x80surrogate",
                                   "\xC0\xAF"};
    for (const auto& text : texts) {
        EventLog e;
        e.id = text;
        e.hostname = text;
        auto written = encodeJson(e);
        auto parsed = json::parse(written);
        ASSERT_TRUE(parsed) << written;
        EXPECT_EQ(*parsed, nlohmann::json::parse(json::dump(e.toJson()))) << written;
    }
    std::mt19937_64 rng(1);
    std::vector<double> values{0.0,
                               -0.0,
                               1.0,
                               -1.5,
                               1e15,
                               1e16,
                               1e21,
                               1e-7,
                               123456789.125,
                               5e-324,
                               std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::min()};
    for (int i = 0; i < 2000; ++i)
        values.push_back(std::bit_cast<double>(rng()));
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        EventLog e;
        e.timestamp = v;
        auto back = EventLog::decode(encodeJson(e));
        ASSERT_TRUE(back) << encodeJson(e);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back->timestamp), std::bit_cast<std::uint64_t>(v)) << encodeJson(e);
        EXPECT_EQ(treeDecode<EventLog>(encodeJson(e))->timestamp, v);
    }
}

TEST(JsonText, FastReaderTakesWhatTheWriterWrites) {
    auto events = sampleEvents();
    auto text = encodeList(events);
    auto fast = json::fastDecodeList<EventLog>(text);
    ASSERT_TRUE(fast) << text;
    EXPECT_EQ(*fast, events);

    GeoClass g;
    g.id = UUID::random();
    g.til = 86400;
    g.timeStamp = 1733846400.5;
    g.city = "São Paulo";
    auto geo = json::fastDecodeList<GeoClass>(encodeList(std::vector<GeoClass>{g}));
    ASSERT_TRUE(geo);
    EXPECT_EQ((*geo)[0].toJson(), g.toJson());
}

TEST(JsonText, CraftedInputsAgree) {
    const char* texts[] = {
        "[]",
        " [ ] ",
        "[ {\"id\":\"a\",\"threatType\":1,\"timestamp\":1} ]",
        R"([{"id":"a","threatType":1,"timestamp":1,"id":"b"}])", // duplicate key: the last wins
        R"([{"id":"a","threatType":1.0,"timestamp":-0}])",
        R"([{"id":"a","threatType":1e0,"timestamp":1E2}])",
        R"([{"id":"a","threatType":1,"timestamp":1e400}])",  // overflow
        R"([{"id":"a","threatType":1,"timestamp":1e-400}])", // underflow
        R"([{"id":"a","threatType":1,"timestamp":18446744073709551616}])",
        R"([{"id":"a","threatType":1,"timestamp":9223372036854775808}])",
        R"([{"id":"a","threatType":-0,"timestamp":0}])",
        R"([{"id":"a","threatType":29.5,"timestamp":0}])",
        R"([{"id":"\u0041","threatType":1,"timestamp":0}])",       // \u escape
        R"([{"id":"\uD800","threatType":1,"timestamp":0}])",       // lone surrogate
        R"([{"id":"\uD83D\uDE80","threatType":1,"timestamp":0}])", // surrogate pair
        R"([{"id":"\uDC00x","threatType":1,"timestamp":0}])",
        R"([{"id":"\u00e9\u00C9\u0000\uFFFF\u07FF\u0800","threatType":1,"timestamp":0}])",
        R"([{"id":"\u12","threatType":1,"timestamp":0}])",
        R"([{"id":"\u12G4","threatType":1,"timestamp":0}])",
        R"([{"id":"\x","threatType":1,"timestamp":0}])",
        R"([{"id":"a\/b\"c","threatType":1,"timestamp":0}])",
        R"([{"id":"a","threatType":1,"timestamp":0,"extra":{"nested":[1,2]}}])", // nested unknown member
        R"([{"id":"a","threatType":1,"timestamp":0,"extra":[}])",
        R"([{"i\u0064":"a","threatType":1,"timestamp":0}])", // escaped key
        R"([{"id":"a","threatType":1,"timestamp":0,"hostname":null}])",
        R"([{"id":"a","threatType":1,"timestamp":0}],)",
        R"([{"id":"a","threatType":1,"timestamp":0}] x)",
        R"([{"id":"a","threatType":1,"timestamp":01}])",
        R"([{"id":"a","threatType":1,"timestamp":1.}])",
        R"([{"id":"a","threatType":1,"timestamp":.5}])",
        R"([{"id":"a","threatType":1,"timestamp":+1}])",
        R"([{"id":"a","threatType":1,"timestamp":-}])",
        R"([{"id":"a","threatType":1,"timestamp":1e}])",
        R"([{"id":"a","threatType":1,"timestamp":NaN}])",
        R"([{"id":"a","threatType":1,"timestamp":tru}])",
        R"([{"id":"a","threatType":1,"timestamp":0},])",
        R"([{"id":"a","threatType":1,"timestamp":0,}])",
        "\xEF\xBB\xBF[]",                                       // byte order mark
        "[{\"id\":\"a\tb\",\"threatType\":1,\"timestamp\":0}]", // raw control character
        "[{\"id\":\"\xC3\xA9\",\"threatType\":1,\"timestamp\":0}]",
        "[{\"id\":\"\xC3\",\"threatType\":1,\"timestamp\":0}]",
        "[{\"id\":\"\xF4\x90\x80\x80\",\"threatType\":1,\"timestamp\":0}]", // above U+10FFFF
        "[]\n\r\t ",
    };
    for (const char* text : texts)
        expectAgreement<EventLog>(text);
    std::string withNul = "[]";
    withNul.push_back('\0');
    expectAgreement<EventLog>(withNul);
}

TEST(JsonText, MutatedInputsAgree) {
    const std::string seeds[] = {
        encodeList(sampleEvents()),
        R"([{"id":"\u00e9\u0041\n","threatType":3,"timestamp":5e-1,"port":"\uD83D\uDE80"},{"id":"","threatType":0,
            "timestamp":-12,"hostname":null}])",
        R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","ipAddress":"198.51.100.1","timeStamp":1.5,"til":86400,
            "countryCode":"NL","country":"Netherlands","region":"NH","city":"Amsterdam","latitude":"52.3",
            "longitude":"4.9"}])",
    };
    static constexpr char kPieces[] = "\"\\{}[],:0123456789-+.eEtrufalsn \t\nu/";
    std::mt19937 rng(2024);
    int fastTaken = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string text = seeds[round % 3];
        int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            std::size_t at = rng() % text.size();
            switch (rng() % 5) {
            case 0:
                text.erase(at, 1);
                break;
            case 1:
                text.insert(at, 1, kPieces[rng() % (sizeof kPieces - 1)]);
                break;
            case 2:
                text[at] = kPieces[rng() % (sizeof kPieces - 1)];
                break;
            case 3:
                text[at] = static_cast<char>(rng() % 256);
                break;
            case 4:
                text.insert(at, text.substr(rng() % text.size(), 1 + rng() % 12));
                break;
            }
        }
        if (round % 3 != 2) {
            expectAgreement<EventLog>(text, &fastTaken);
        } else {
            expectAgreement<GeoClass>(text, &fastTaken);
        }
        if (HasFatalFailure()) return;
    }
    // Enough of the mutants must still be records for the comparison to mean something.
    std::cout << "fast reader took " << fastTaken << " of 30000 mutated texts\n";
    EXPECT_GT(fastTaken, 1000);
}

TEST(JsonText, NestedRecordsUseTheTreePath) {
    // A device answer has nested members: the scanner steps aside and the answer is still read in full.
    const char* text = R"({"name":"n","network":{"facebook":false},"whitelist":{"rules":[]},
        "blacklist":{"rules":[{"expression":"x","type":"domain"}]},"geography":{"regions":["ru"]}})";
    EXPECT_FALSE(json::fastDecode<MacSetting>(text));
    auto mac = MacSetting::decode(text);
    ASSERT_TRUE(mac);
    EXPECT_EQ(mac->network.at("facebook"), false);
    EXPECT_EQ(*MacSetting::decode(mac->encode()), *mac);
    EXPECT_EQ(nlohmann::json::parse(mac->encode()), mac->toJson());
}

} // namespace
} // namespace tw
