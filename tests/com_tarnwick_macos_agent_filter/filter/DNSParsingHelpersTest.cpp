/*
 * Builds DNS messages byte by byte, wraps them in IPv4 frames and checks how DNSParsingHelpers
 * reads them. Queries must yield their transaction ID and question name; responses must yield
 * addresses, each with the alias names that lead to it, and only when they match a pending query
 * by ID and name. Many of the inputs are damaged on purpose, with cut records, endless pointers or
 * invalid text, and must end in an empty result without reading past the frame.
 */
#include "com_tarnwick_macos_agent_filter/filter/DNSParsingHelpers.h"
#include "tests/support/DnsFrames.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

using namespace tw;
using namespace tw::testing;
using tw::testsupport::LogCapture;

namespace {

// 14 bytes of Ethernet header, 20 of IPv4 and 8 of UDP. Compression pointers count from this
// position, not from the start of the frame.
constexpr std::size_t kStart = 42; // IPv4, 20-byte header, after UDP

// Builds the same kind of shared, constant map that the parser receives as its snapshot of pending
// queries.
PendingSnapshot pending(std::initializer_list<std::pair<const std::string, std::string>> entries) {
    return std::make_shared<const PendingQueries>(entries);
}

/// A frame whose DNS message is `message` followed by `padding` zero bytes.
Bytes frameWith(Bytes message, std::size_t padding = 0) {
    // The padding is added before the frame is built, so it belongs to the DNS message and the
    // parser sees it as bytes behind the name.
    message.resize(message.size() + padding, 0);
    return ipv4Frame(40000, 53, message);
}

// Makes the 12-byte DNS header: ID, flags and four counts, of which only the first, the number of
// questions, is 1. The flags 0x8180 have the top bit set, which marks a response; 0x0100 leaves it
// clear. Whatever a test appends next begins at offset 12.
Bytes header(std::uint16_t id, bool response) {
    Bytes m;
    put16(m, id);
    put16(m, response ? 0x8180 : 0x0100);
    for (int i = 0; i < 4; ++i) put16(m, i == 0 ? 1 : 0);
    return m;
}

} // namespace

TEST(DNSParsingHelpers, HexStrings) {
    EXPECT_EQ(DNSParsingHelpers::hexStrings(std::vector<std::uint8_t>{0x1a, 0x2b, 0x00, 0xff}),
              (std::vector<std::string>{"1A", "2B", "00", "FF"}));
    EXPECT_TRUE(DNSParsingHelpers::hexStrings({}).empty());
}

TEST(DNSParsingHelpers, QueriesGiveTheirIdAndQuestionName) {
    // Pointer tests need 192 bytes behind the pointer byte: its raw value is checked as a length first.
    Bytes selfPointer = header(1, false);
    // The name starts at offset 12, which is 0x0C, so this pointer leads straight back to itself.
    put16(selfPointer, 0xC00C);
    Bytes mutual = header(1, false);
    // The pointer at offset 12 leads to 14 and the one at 14 leads back to 12. A reader that only
    // refuses a pointer to its own position would never finish.
    put16(mutual, 0xC00E);
    put16(mutual, 0xC00C);
    Bytes viaPointer = header(1, false);
    Bytes mail = {4, 'm', 'a', 'i', 'l'};
    viaPointer.insert(viaPointer.end(), mail.begin(), mail.end());
    // "mail" with its length byte fills offsets 12 to 16 and this pointer 17 and 18, so
    // "example.org" begins at 19, which is 0x13.
    put16(viaPointer, 0xC013); // -> example.org further on
    Bytes tail = encodeName("example.org");
    viaPointer.insert(viaPointer.end(), tail.begin(), tail.end());
    Bytes runsOff = header(1, false);
    // Announces nine bytes but only one follows, so reading the label in full would go past the
    // frame.
    runsOff.push_back(9);
    runsOff.push_back('a');
    Bytes noZero = header(1, false);
    noZero.insert(noZero.end(), {3, 'o', 'r', 'g'});
    Bytes badUtf8 = header(1, false);
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 can't continue one, so the whole name is
    // refused.
    badUtf8.insert(badUtf8.end(), {2, 0xC3, 0x28, 0});
    Bytes utf8 = header(1, false);
    // The length 4 counts bytes, not characters: the é takes two of them.
    utf8.insert(utf8.end(), {4, 'c', 'a', 0xC3, 0xA9, 0});
    Bytes answer = dnsMessage(0x1a2b, true, "example.org");

    struct Case {
        const char* name;
        Bytes frame;
        // An empty string and nullopt mean different things. The root name is a valid question
        // with an empty name, while nullopt means that the frame gave no query.
        std::optional<std::string> want;
        std::string id = "0001";
    };
    Case cases[] = {
        {"three labels", frameWith(dnsMessage(0x1a2b, false, "mail.example.org")), "mail.example.org", "1A2B"},
        {"root", frameWith(dnsMessage(0x1a2b, false, "")), "", "1A2B"},
        {"compressed", frameWith(viaPointer, 200), "mail.example.org"},
        {"utf-8 label", frameWith(utf8), "caé"},
        {"label runs past the end", frameWith(runsOff), std::nullopt},
        {"no terminating zero", frameWith(noZero), std::nullopt},
        {"invalid utf-8", frameWith(badUtf8), std::nullopt},
        {"pointer to itself", frameWith(selfPointer, 200), std::nullopt},
        {"pointers to each other", frameWith(mutual, 200), std::nullopt},
        {"a response is no query", frameWith(answer), std::nullopt},
        {"header only", frameWith(header(1, false)), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = DNSParsingHelpers::parseQuery(c.frame, kStart);
        // Has to be fatal: the next lines dereference both optionals, which would be undefined if
        // only one of them held a value.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->second, *c.want) << c.name;
        EXPECT_EQ(got->first, c.id) << c.name;
    }
}

TEST(DNSParsingHelpers, ShortMessagesEndQuietlyOrWithOneLine) {
    Bytes frame = ipv4Frame(40000, 53, {});
    // Confirms that the frame ends exactly at kStart, so the first call below sees no DNS bytes at
    // all and the second, after one push, sees half an ID.
    ASSERT_EQ(frame.size(), 42u);
    {
        LogCapture log;
        EXPECT_FALSE(DNSParsingHelpers::parseQuery(frame, kStart));
        EXPECT_TRUE(log.lines().empty());
    }
    frame.push_back(0x1a);
    LogCapture log;
    EXPECT_FALSE(DNSParsingHelpers::parseQuery(frame, kStart));
    EXPECT_TRUE(log.contains("Agent DNS Parser: => Not enough data for transaction ID"));
}

TEST(DNSParsingHelpers, ReadNameLeavesThePositionAfterTheNamesOwnBytes) {
    Bytes m = header(1, false);
    Bytes name = encodeName("example.org"); // at 12
    m.insert(m.end(), name.begin(), name.end());
    m.insert(m.end(), {3, 'w', 'w', 'w'});
    put16(m, 0xC00C);
    m.resize(m.size() + 200, 0);
    Bytes f = frameWith(m);
    // The second name begins behind the 12-byte header and the 13 bytes of the encoded
    // "example.org", at offset 25 of the message. Its own bytes are four for "www" and two for the
    // pointer, hence the 6 below. The position must not follow the pointer to offset 12, or the
    // caller would go on reading in the wrong place.
    std::size_t pos = kStart + 12 + name.size();
    EXPECT_EQ(DNSParsingHelpers::readName(f, pos, kStart), "www.example.org");
    EXPECT_EQ(pos, kStart + 12 + name.size() + 6);
    // At the end of the frame nothing can be read, and the position must stay where it was.
    pos = f.size();
    EXPECT_FALSE(DNSParsingHelpers::readName(f, pos, kStart));
    EXPECT_EQ(pos, f.size());
}

TEST(DNSParsingHelpers, ResponsesGiveEveryAddressOfTheirRecords) {
    Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    auto a5 = aRecord(192, 0, 2, 9);
    // An IPv4 address has four bytes. With five, the record must be stepped over and not read as
    // an address from its first four.
    a5.data.push_back(0);
    auto aaaaClass3 = aaaaRecord(v6);
    aaaaClass3.klass = 3;
    // Authority and additional records are walked like answers.
    Bytes more = dnsMessage(0x1a2b, true, "example.org", {aRecord(192, 0, 2, 10)});
    more[9] = 0;  // no answers counted...
    more[11] = 1; // ...one additional
    Bytes cut = dnsMessage(0x1a2b, true, "example.org", {aRecord(192, 0, 2, 10), aRecord(192, 0, 2, 11)});
    // Leaves two of the four address bytes of the last record. The record before it is whole, and
    // its address must still be returned.
    cut.resize(cut.size() - 2);

    struct Case {
        const char* name;
        Bytes message;
        PendingSnapshot pending;
        // nullopt means that the message was not accepted as an answer to a pending query; an
        // empty list means that it was accepted but held no usable address.
        std::optional<std::vector<std::string>> want;
    };
    auto asked = pending({{"1A2B", "example.org"}});
    Case cases[] = {
        {"a and aaaa", dnsMessage(0x1a2b, true, "example.org", {aRecord(192, 0, 2, 10), aaaaRecord(v6)}), asked,
         std::vector<std::string>{"192.0.2.10", "2001:0db8:0000:0000:0000:0000:0000:0001"}},
        {"odd lengths and classes skipped",
         dnsMessage(0x1a2b, true, "example.org", {a5, aaaaClass3, {5, 1, encodeName("cdn.example.net")}}), asked,
         std::vector<std::string>{}},
        {"additional section", more, asked, std::vector<std::string>{"192.0.2.10"}},
        {"last record cut short", cut, asked, std::vector<std::string>{"192.0.2.10"}},
        {"no answers", dnsMessage(0x1a2b, true, "example.org"), asked, std::vector<std::string>{}},
        {"question name in other case", dnsMessage(0x1a2b, true, "ExAmple.ORG", {aRecord(192, 0, 2, 10)}), asked,
         std::vector<std::string>{"192.0.2.10"}},
        {"id not pending", dnsMessage(0x0bad, true, "example.org", {aRecord(192, 0, 2, 10)}), asked, std::nullopt},
        {"no pending map", dnsMessage(0x1a2b, true, "example.org", {aRecord(192, 0, 2, 10)}), nullptr, std::nullopt},
        {"response bit clear", dnsMessage(0x1a2b, false, "example.org", {aRecord(192, 0, 2, 10)}), asked,
         std::nullopt},
        {"answers another question", dnsMessage(0x1a2b, true, "bank.example", {aRecord(203, 0, 113, 66)}), asked,
         std::nullopt},
        {"three bytes", {0x1a, 0x2b, 0x81}, asked, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = DNSParsingHelpers::parseResponse(frameWith(c.message), kStart, c.pending);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (!got) continue;
        std::vector<std::string> addresses;
        for (const auto& answer : *got) {
            addresses.push_back(answer.address);
            EXPECT_EQ(answer.transactionId, "1A2B") << c.name;
            // The name is the same for each accepted row, including the one whose question is
            // spelled "ExAmple.ORG": letter case must not keep an answer from its query, nor show
            // in the names.
            EXPECT_EQ(answer.names, std::vector<std::string>{"example.org"}) << c.name;
        }
        EXPECT_EQ(addresses, *c.want) << c.name;
    }
}

// An address is filed under the names of the alias chain that leads to it, the asked name first.
TEST(DNSParsingHelpers, AddressesCarryTheAliasChainThatLeadsToThem) {
    using Names = std::vector<std::string>;
    // a0.example CNAME a1.example CNAME ... a8.example A 192.0.2.99: nine names.
    std::vector<DnsRecord> nine;
    // Eight alias records link a0 to a8, which makes nine names, one more than the chain may hold.
    for (int i = 0; i < 8; ++i) {
        nine.push_back(cnameRecord(i == 0 ? "" : "a" + std::to_string(i) + ".example",
                                   "a" + std::to_string(i + 1) + ".example"));
    }
    nine.push_back(ownedBy("a8.example", aRecord(192, 0, 2, 99)));
    // The chain ends with a7, so a8, which owns the address, is no longer on it. The address then
    // gets the whole chain, as with any owner off the chain.
    Names firstEight;
    for (int i = 0; i < 8; ++i) firstEight.push_back("a" + std::to_string(i) + ".example");

    struct Case {
        const char* name;
        std::string question;
        std::vector<DnsRecord> records;
        std::vector<std::pair<std::string, Names>> want;
    };
    const Case cases[] = {
        {"no alias", "alias.example", {aRecord(192, 0, 2, 1)}, {{"192.0.2.1", {"alias.example"}}}},
        {"one alias",
         "alias.example",
         {cnameRecord("", "evil.example"), ownedBy("evil.example", aRecord(198, 51, 100, 9))},
         {{"198.51.100.9", {"alias.example", "evil.example"}}}},
        {"two aliases, owners in other letter case, records out of order",
         "www.shop.example",
         {ownedBy("CDN.Shop.example", cnameRecord("", "edge.cdn.example")),
          ownedBy("EDGE.cdn.example", aRecord(203, 0, 113, 7)), cnameRecord("", "cdn.shop.example")},
         {{"203.0.113.7", {"www.shop.example", "cdn.shop.example", "edge.cdn.example"}}}},
        {"an address owned halfway along the chain stands for the names up to it",
         "alias.example",
         {cnameRecord("", "mid.example"), cnameRecord("mid.example", "end.example"),
          ownedBy("mid.example", aRecord(192, 0, 2, 2)), ownedBy("end.example", aRecord(192, 0, 2, 3))},
         {{"192.0.2.2", {"alias.example", "mid.example"}},
          {"192.0.2.3", {"alias.example", "mid.example", "end.example"}}}},
        {"a loop ends the chain",
         "loop.example",
         {cnameRecord("", "back.example"), cnameRecord("back.example", "LOOP.example"),
          ownedBy("back.example", aRecord(192, 0, 2, 4))},
         {{"192.0.2.4", {"loop.example", "back.example"}}}},
        {"an owner off the chain gets the whole chain",
         "alias.example",
         {cnameRecord("", "evil.example"), ownedBy("ns1.elsewhere.example", aRecord(192, 0, 2, 5))},
         {{"192.0.2.5", {"alias.example", "evil.example"}}}},
        {"nine names: the chain stops at eight", "a0.example", nine, {{"192.0.2.99", firstEight}}},
    };
    for (const auto& c : cases) {
        // The pending entry is made from the row's own question, so the check of ID and name
        // passes and the rows test the chain alone.
        auto got = DNSParsingHelpers::parseResponse(frameWith(dnsMessage(0x1a2b, true, c.question, c.records)),
                                                    kStart, pending({{"1A2B", c.question}}));
        ASSERT_TRUE(got) << c.name;
        std::vector<std::pair<std::string, Names>> names;
        for (const auto& answer : *got) names.emplace_back(answer.address, answer.names);
        EXPECT_EQ(names, c.want) << c.name;
    }
}

TEST(DNSParsingHelpers, UnaskedAndSpoofedAnswersAreLogged) {
    LogCapture log;
    auto asked = pending({{"1A2B", "example.org"}});
    // The results are ignored here because the table of responses above already expects nullopt
    // for both situations; this test is about the log lines. The first answer has an ID nobody
    // asked with. The second has the right ID but another question, so a matching ID alone must
    // not be enough.
    DNSParsingHelpers::parseResponse(frameWith(dnsMessage(0x0bad, true, "example.org", {aRecord(1, 2, 3, 4)})),
                                     kStart, asked);
    EXPECT_TRUE(log.contains("Agent Packet Filter: => No matching DNS query for transaction ID: 0BAD"));
    DNSParsingHelpers::parseResponse(frameWith(dnsMessage(0x1a2b, true, "allowed.example", {aRecord(1, 2, 3, 4)})),
                                     kStart, asked);
    EXPECT_TRUE(log.contains("Agent Packet Filter: => DNS response for transaction ID 1A2B does not answer the "
                             "pending query"));
}

// The bytes hold "org" with its final zero at 0 to 4, a pointer at 5 and 6, and a label at 7 that
// announces five bytes with one present. The first two calls move the position to 5 and 7. A
// pointer ends a name, so no zero is expected after it.
TEST(DNSParsingHelpers, SkipName) {
    Bytes f = {3, 'o', 'r', 'g', 0, 0xC0, 0x0C, 5, 'a'};
    std::size_t pos = 0;
    EXPECT_TRUE(DNSParsingHelpers::skipName(pos, f.size(), f));
    EXPECT_EQ(pos, 5u);
    EXPECT_TRUE(DNSParsingHelpers::skipName(pos, f.size(), f));
    EXPECT_EQ(pos, 7u);
    EXPECT_FALSE(DNSParsingHelpers::skipName(pos, f.size(), f)); // label reaches the end
    pos = 5;
    EXPECT_FALSE(DNSParsingHelpers::skipName(pos, 6, f)); // pointer cut in half
    // Position 9 is the size of the buffer, so even the length byte is missing and the call must
    // fail before reading it.
    pos = 9;
    EXPECT_FALSE(DNSParsingHelpers::skipName(pos, f.size(), f));
}
