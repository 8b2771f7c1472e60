/*
 * Checks the address helpers: expanding and normalising entries, testing whether an address lies
 * in a network, converting dotted text to a number and recognising local addresses. Most tests are
 * tables of literal inputs, many of them near misses such as stray blanks, embedded NULs or
 * prefixes one beyond the width. The hand-written IPv4 matchers are compared instead with regular
 * expressions over exhaustive and random texts. Random input comes from a fixed seed, and counters
 * confirm that enough texts matched and enough did not.
 */
#include "shared/IPHelper.h"

#include <gtest/gtest.h>

#include <random>
// GCC 12 reports a false "may be used uninitialized" inside libstdc++'s regex compiler at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <string>

using tw::IPHelper;
using namespace std::string_literals;

namespace {

// The reference patterns, as the list and rules code has always written them. The hand-written matchers
// must agree with a whole-text ECMAScript match of these on every input.
const char* const kIPv4AddressPattern =
    R"(^(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.)"
    R"((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$)";
// The mask group takes one digit, or two digits starting with 0 to 3, so it matches "/07" and
// "/39" but not "/40". The pattern therefore accepts more than real prefix lengths, and a match
// alone does not make a network. Octets may have leading zeros up to three digits in total.
const char* const kIPv4RangePattern =
    R"(^(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.)"
    R"((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(\/)([0-3]\d|[0-9])$)";

// Makes failing inputs readable: the quotes reveal leading and trailing blanks, and bytes outside
// printable ASCII appear as hex, so a NUL shows as \x00.
std::string printable(const std::string& s) {
    std::string out;
    // The unsigned type matters for bytes above 0x7F. As negative values they would be widened
    // with leading ones and print as more than two hex digits.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return '"' + out + '"';
}

} // namespace

TEST(IPHelperExpandIPv6, GivesTheFullLowerCaseFormOrNothing) {
    struct Case {
        // A std::string, not a pointer, so that literals with the s suffix keep their length and
        // an embedded NUL reaches the function.
        std::string text;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"::", "0000:0000:0000:0000:0000:0000:0000:0000"},
        {"2001:db8::1", "2001:0db8:0000:0000:0000:0000:0000:0001"},
        {"2001:DB8::1", "2001:0db8:0000:0000:0000:0000:0000:0001"},
        {"::ffff:1.2.3.4", "0000:0000:0000:0000:0000:ffff:0102:0304"},
        {"fe80::a:B:c:D", "fe80:0000:0000:0000:000a:000b:000c:000d"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:0db8:0000:0000:0000:0000:0000:0001"},
        {"1.2.3.4", std::nullopt},
        {"fe80::1%en0", std::nullopt},
        {"", std::nullopt},
        {" ::1", std::nullopt},
        {"::1 ", std::nullopt},
        {"2001:db8::/32", std::nullopt},
        {"example.com", std::nullopt},
        {"1:2:3:4:5:6:7:8:9", std::nullopt},
        {"00001::", std::nullopt},
        {std::string(80, '1') + "::", std::nullopt},
        // The parser stops at a NUL; the text behind it must not be ignored.
        {"2001:db8::1\0junk"s, std::nullopt},
        {"::1\0"s, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IPHelper::expandIPv6(c.text), c.want) << printable(c.text);
}

TEST(IPHelperNormalizeEntry, KeepsTheLengthOfNetworksAndExpandsIPv6) {
    struct Case {
        std::string entry;
        std::string want;
    };
    // Host bits are cleared by the length: 203 is 11001011 in binary, so /30 leaves 200. For
    // mapped networks 96 is taken off the length, turning /104 into /8 and /120 into /24. With /95
    // the network reaches beyond the mapped block, so it stays IPv6 and the last bit of ffff is
    // cleared to fffe. Leading zeros are read as decimal, making 010 into 10. What cannot be
    // parsed is returned unchanged, without an error.
    const Case cases[] = {
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"192.168.10.0/24", "192.168.10.0/24"},
        {"192.168.10.77/16", "192.168.0.0/16"},
        {"192.168.10.0/8", "192.0.0.0/8"},
        {"198.51.100.203/30", "198.51.100.200/30"},
        {"192.0.2.9/32", "192.0.2.9/32"},
        {"010.1.2.0/24", "10.1.2.0/24"},
        {"10.0.0.0/07", "10.0.0.0/7"},
        {"203.0.113.7/0", "0.0.0.0/0"},
        {"2001:DB8::1", "2001:0db8:0000:0000:0000:0000:0000:0001"},
        // An IPv4-mapped address, or a network within ::ffff:0:0/96, is the IPv4 one it maps: a connection to
        // it leaves as IPv4.
        {"::ffff:10.0.0.1", "10.0.0.1"},
        {"::FFFF:0a00:0001", "10.0.0.1"},
        {"0:0:0:0:0:ffff:203.0.113.72", "203.0.113.72"},
        {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
        {"::ffff:203.0.113.77/120", "203.0.113.0/24"},
        {"::ffff:0.0.0.0/96", "0.0.0.0/0"},
        {"::ffff:10.0.0.0/95", "0000:0000:0000:0000:0000:fffe:0000:0000/95"},
        {"::fffe:10.0.0.1", "0000:0000:0000:0000:0000:fffe:0a00:0001"},
        {"::10.0.0.1", "0000:0000:0000:0000:0000:0000:0a00:0001"},
        {"2001:db8::/32", "2001:0db8:0000:0000:0000:0000:0000:0000/32"},
        {"2001:db8:10::7/63", "2001:0db8:0010:0000:0000:0000:0000:0000/63"},
        {"::1/128", "0000:0000:0000:0000:0000:0000:0000:0001/128"},
        {"2001:db8::/0", "0000:0000:0000:0000:0000:0000:0000:0000/0"},
        // No network: a length beyond the family's width, or no length at all.
        {"10.0.0.0/39", "10.0.0.0/39"},
        {"10.0.0.0/33", "10.0.0.0/33"},
        {"2001:db8::/129", "2001:db8::/129"},
        {"2001:db8::/", "2001:db8::/"},
        {"2001:db8::/-1", "2001:db8::/-1"},
        // Everything else passes through as written.
        {"10.0.0.0", "10.0.0.0"},
        {"10.0.0.0/40", "10.0.0.0/40"},
        {"10.0.0.0/", "10.0.0.0/"},
        {"10.0.0.0/240", "10.0.0.0/240"},
        {"256.1.1.1/24", "256.1.1.1/24"},
        {"1.2.3/24", "1.2.3/24"},
        {" 10.0.0.0/8", " 10.0.0.0/8"},
        {"10.0.0.0/8 ", "10.0.0.0/8 "},
        {"fe80::1%en0", "fe80::1%en0"},
        {"fe80::1%en0/64", "fe80::1%en0/64"},
        {"example.com", "example.com"},
        {"*.example.com", "*.example.com"},
        {"", ""},
        {"10.0.0.0/8\0"s, "10.0.0.0/8\0"s},
        {"::1\0"s, "::1\0"s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IPHelper::normalizeEntry(c.entry), c.want) << printable(c.entry);

    // Runs the same table through the list version, which must keep the order and the number of
    // entries, including those it cannot interpret.
    std::vector<std::string> entries;
    std::vector<std::string> want;
    for (const auto& c : cases) {
        entries.push_back(c.entry);
        want.push_back(c.want);
    }
    EXPECT_EQ(IPHelper::normalizeEntries(entries), want);
    EXPECT_TRUE(IPHelper::normalizeEntries({}).empty());
}

// Each length holds exactly the addresses that share its first bits, in either family; an address of the
// other family, or text that is no address, never lies in a network.
TEST(IPHelperNetworkContains, HoldsExactlyTheAddressesOfTheLength) {
    struct Case {
        const char* entry;
        const char* address;
        bool want;
    };
    const Case cases[] = {
        {"0.0.0.0/0", "203.0.113.7", true},
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"203.0.0.0/16", "203.0.113.7", true},
        {"203.0.0.0/16", "203.1.0.1", false},
        {"192.0.2.0/24", "192.0.2.255", true},
        {"192.0.2.0/24", "192.0.3.0", false},
        {"198.51.100.200/30", "198.51.100.203", true},
        {"198.51.100.200/30", "198.51.100.204", false},
        {"198.51.100.200/30", "198.51.100.199", false},
        {"192.0.2.0/32", "192.0.2.0", true},
        {"192.0.2.0/32", "192.0.2.1", false},
        {"010.1.2.0/24", "10.1.2.9", true},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"2001:db8:10::/63", "2001:db8:10:1::5", true},
        {"2001:db8:10::/63", "2001:db8:10:2::5", false},
        {"2001:db8::1/128", "2001:0db8:0000:0000:0000:0000:0000:0001", true},
        {"2001:db8::1/128", "2001:db8::2", false},
        {"::/0", "2001:db8::1", true},
        {"::/0", "192.0.2.1", false},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"0.0.0.0/0", "example.com", false},
        {"0.0.0.0/0", "1.2.3.4 ", false},
    };
    for (const auto& c : cases) {
        auto network = IPHelper::parseNetwork(c.entry);
        ASSERT_TRUE(network) << c.entry;
        EXPECT_EQ(IPHelper::networkContains(*network, c.address), c.want) << c.entry << " " << c.address;
        // The normalised entry is the same network.
        auto again = IPHelper::parseNetwork(IPHelper::normalizeEntry(c.entry));
        ASSERT_TRUE(again) << c.entry;
        EXPECT_EQ(IPHelper::networkContains(*again, c.address), c.want) << c.entry << " " << c.address;
    }
    // A bare address is not a network: the length is mandatory, must be digits to the end and must
    // fit the family. Code that wants to allow single addresses has to handle them separately.
    for (const char* text : {"10.0.0.0/33", "10.0.0.0", "2001:db8::/129", "example.com/8", "10.0.0.0/1a", "/8"})
        EXPECT_FALSE(IPHelper::parseNetwork(text)) << text;
}

TEST(IPHelperIPv4ToInteger, AcceptsFourDigitRunsWhoseSumFits32Bits) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"1.2.3.4", 0x01020304},
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xFFFFFFFFLL},
        {"010.0.0.001", 0x0A000001},
        {"203.0.113.77", 0xCB00714DLL},
        // Parts are not range-checked on their own; only the sum has to fit.
        {"1.2.3.300", 16909356},
        {"0.0.0.4294967295", 0xFFFFFFFFLL},
        {"256.0.0.0", std::nullopt},
        {"0.0.0.4294967296", std::nullopt},
        {"99999999999999999999999.0.0.0", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1..2.3.4", std::nullopt},
        {".1.2.3.4", std::nullopt},
        {"1.2.3.4.", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"1.2.3.-4", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"1.2.3.4/24", std::nullopt},
        {"a.b.c.d", std::nullopt},
        {"", std::nullopt},
        {"1.2.3.4\0"s, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IPHelper::ipv4ToInteger(c.text), c.want) << printable(c.text);
}

TEST(IPHelperIsLocalAddress, PrivateLinkLocalAnd224AndIPv6ByText) {
    struct Case {
        std::string text;
        bool want;
    };
    // The IPv4 cases probe both edges of 10/8, 172.16/12, 192.168/16 and 169.254/16; loopback does
    // not count as local in either family. IPv6 is judged by the first letters of the text in
    // either case, without parsing: "fc" alone and "fdhost.example" count too. A caller that must
    // not treat such a host name as local has to know beforehand that it holds an address.
    const Case cases[] = {
        {"10.0.0.1", true},
        {"010.0.0.1", true},
        {"10.255.255.255", true},
        {"11.0.0.1", false},
        {"172.15.0.1", false},
        {"172.16.0.0", true},
        {"172.31.255.255", true},
        {"172.32.0.1", false},
        {"192.168.1.1", true},
        {"192.169.0.1", false},
        {"169.254.1.1", true},
        {"169.254.255.255", true},
        {"169.253.0.1", false},
        // 168.254/16 is public address space: treating it as local would skip the deny checks.
        {"168.254.0.1", false},
        {"168.254.169.254", false},
        {"224.0.0.1", true},
        {"225.0.0.1", false},
        {"239.255.255.250", false},
        {"127.0.0.1", false},
        {"0.0.0.0", false},
        {"203.0.113.5", false},
        {"10.0.0.1 ", false},
        {"10.0.0.256", false},
        {"FD12::1", true},
        {"fd12::1", true},
        {"fc00::1", true},
        {"fe80::1", true},
        {"FEC0::1", true},
        {"ff02::1", true},
        {"fb00::1", false},
        {"2001:db8::1", false},
        {"::1", false},
        {"fc", true},
        {"fdhost.example", true},
        {"f", false},
        {"", false},
        {"fd12::1\0"s, false},
        {"10.0.0.1\0"s, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IPHelper::isLocalAddress(c.text), c.want) << printable(c.text);
}

TEST(IPHelperIsIPv4InSubnet, MasksThePrefixAndRefusesPrefixesBeyond32) {
    struct Case {
        const char* address;
        const char* network;
        int prefix;
        bool want;
    };
    const Case cases[] = {
        {"10.1.2.3", "10.1.2.0", 24, true},
        {"10.1.3.3", "10.1.2.0", 24, false},
        {"203.0.113.0", "203.0.113.0", 24, true},
        {"203.0.113.255", "203.0.113.0", 24, true},
        {"203.0.114.0", "203.0.113.0", 24, false},
        {"203.0.113.200", "203.0.113.77", 24, true},
        {"198.51.100.7", "203.0.113.0", 0, true},
        {"0.0.0.0", "255.255.255.255", 0, true},
        {"203.0.113.7", "203.0.113.7", 32, true},
        {"203.0.113.8", "203.0.113.7", 32, false},
        {"200.0.0.0", "128.0.0.0", 1, true},
        {"127.255.255.255", "128.0.0.0", 1, false},
        {"255.255.255.255", "255.255.255.0", 24, true},
        {"10.1.2.3", "10.1.2.0", 31, false},
        // A prefix outside 0-32 has no mask.
        {"203.0.113.7", "203.0.113.7", 33, false},
        {"203.0.113.7", "203.0.113.0", 64, false},
        {"203.0.113.7", "203.0.113.0", -1, false},
        {"203.0.113.7", "203.0.113.0", -32, false},
        // Texts that are no dotted numbers are never inside.
        {"203.0.113", "203.0.113.0", 24, false},
        {"203.0.113.7", "example.com", 0, false},
        {"", "0.0.0.0", 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IPHelper::isIPv4InSubnet(c.address, c.network, c.prefix), c.want)
            << c.address << " in " << c.network << "/" << c.prefix;
}

TEST(IPHelperIsIPv6InSubnet, ComparesWholeBytesThenTheHighBits) {
    struct Case {
        std::string address;
        std::string network;
        int prefix;
        bool want;
    };
    // Prefix 33 is four whole bytes and one bit, mask 0x80: 0x8f and 0x80 agree in it, 0x7f does
    // not. Prefix 34 uses mask 0xC0, under which 0xff gives 0xC0 and differs from 0x80, while 0xbf
    // gives 0x80 and agrees. Both texts must be IPv6 addresses, so an IPv4 address is outside even
    // with prefix 0, and a network text must not bring its own length.
    const Case cases[] = {
        {"2001:db8::1", "2001:db8::", 32, true},
        {"2001:db9::1", "2001:db8::", 32, false},
        {"2001:db8::1", "2001:db8::", 129, false},
        {"2001:db8::1", "2001:db8::", -1, false},
        // Prefix 33: only the high bit of the fifth byte counts.
        {"2001:db8:8fff::1", "2001:db8:8000::", 33, true},
        {"2001:db8:7fff::1", "2001:db8:8000::", 33, false},
        {"2001:db8:ffff::1", "2001:db8:8000::", 34, false},
        {"2001:db8:bfff::1", "2001:db8:8000::", 34, true},
        {"2001:db8::1", "fe80::", 0, true},
        {"2001:db8::1", "2001:db8::1", 128, true},
        {"2001:db8::2", "2001:db8::1", 128, false},
        {"2001:db8::1", "2001:db8::0", 127, true},
        {"2001:DB8::1", "2001:0db8:0000:0000:0000:0000:0000:0000", 64, true},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.0", 120, true},
        {"10.0.0.1", "::", 0, false},
        {"2001:db8::1", "2001:db8::/32", 32, false},
        {"2001:db8::1\0"s, "2001:db8::", 32, false},
        {"2001:db8::1", "2001:db8::\0"s, 32, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IPHelper::isIPv6InSubnet(c.address, c.network, c.prefix), c.want)
            << printable(c.address) << " in " << printable(c.network) << "/" << c.prefix;
}

TEST(IPHelperPatterns, ReferencePatternsAreTheStoredLiterals) {
    // Stored with their delimiting slashes, the literals are 162 and 181 characters long.
    EXPECT_EQ(std::string(kIPv4AddressPattern).size() + 2, 162u);
    // Pinning the lengths catches an accidental edit of the references, which would otherwise
    // shift the standard the matchers are compared with.
    EXPECT_EQ(std::string(kIPv4RangePattern).size() + 2, 181u);
}

TEST(IPHelperPatterns, HandWrittenMatchersAgreeWithTheRegularExpressions) {
    const std::regex addressRe(kIPv4AddressPattern, std::regex::ECMAScript);
    const std::regex rangeRe(kIPv4RangePattern, std::regex::ECMAScript);
    std::size_t addressMatches = 0, rangeMatches = 0, checked = 0;
    std::vector<std::string> disagreements;
    // Runs both matchers and both expressions on one text and records differences instead of
    // failing at once, so a single run shows several examples. At most 20 are kept, counted over
    // both patterns together, to keep the report readable.
    auto check = [&](const std::string& text) {
        bool wantAddress = std::regex_match(text, addressRe);
        bool wantRange = std::regex_match(text, rangeRe);
        if (IPHelper::matchesIPv4Address(text) != wantAddress && disagreements.size() < 20)
            disagreements.push_back("address pattern on " + printable(text));
        if (IPHelper::matchesIPv4Range(text) != wantRange && disagreements.size() < 20)
            disagreements.push_back("range pattern on " + printable(text));
        // The expected answers are counted, not those of the matchers, so the totals describe the
        // quality of the inputs.
        addressMatches += wantAddress;
        rangeMatches += wantRange;
        ++checked;
    };

    // Every octet text of up to four digits in each position, and every mask of up to three digits.
    std::vector<std::string> digitRuns{""};
    // Builds the runs length by length: each round appends ten digits to the runs added by the
    // round before, which are those from "from" to "to". Starting with the empty run this gives 1
    // + 10 + 100 + 1000 + 10000 = 11111 runs. The end is fixed before the inner loop because the
    // vector grows inside it, and indices are used because growth invalidates iterators.
    for (std::size_t from = 0, len = 1; len <= 4; ++len) {
        std::size_t to = digitRuns.size();
        for (std::size_t i = from; i < to; ++i)
            for (char d = '0'; d <= '9'; ++d)
                digitRuns.push_back(digitRuns[i] + d);
        from = to;
    }
    for (const auto& run : digitRuns) {
        check(run + ".1.1.1");
        check("1.1.1." + run);
        check("1.1.1.1/" + run.substr(0, 3));
        check("255." + run + ".0.0/" + run.substr(0, 2));
    }

    std::mt19937 rng(20240611);
    // Returns an index from 0 to n - 1. The argument must be at least 1, since for 0 the unsigned
    // subtraction would wrap to a huge upper bound.
    auto pick = [&](std::size_t n) { return std::size_t(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng)); };

    // Random texts over digits, dots and slashes with a few strangers.
    const std::string alphabet = "0123456789012345678901234567890123456789........////"s + " \n\t-+a:x\0\xff"s;
    for (int i = 0; i < 60000; ++i) {
        std::string text;
        std::size_t len = pick(24);
        for (std::size_t k = 0; k < len; ++k)
            text += alphabet[pick(alphabet.size())];
        check(text);
    }

    // Near misses of real addresses: boundary octets, leading zeros, masks, then one random edit.
    const char* octets[] = {"0", "1", "9", "10", "99", "100", "199", "200", "249", "250", "255"};
    // These lie just past the upper limit or have too many digits, and the empty one produces two
    // dots in a row or a dot at an end.
    const char* badOctets[] = {"256", "260", "299", "300", "999", "1000", ""};
    const char* masks[] = {"", "/", "/0", "/7", "/07", "/007", "/10", "/24", "/32", "/33", "/39", "/40", "/99", "/-1"};
    for (int i = 0; i < 60000; ++i) {
        std::string text;
        for (int k = 0; k < 4; ++k) {
            if (k > 0) text += '.';
            // For about a quarter of the octets this prepends up to two zeros. "0" becomes "000",
            // which still matches, while "10" can become "0010", which has one digit too many.
            text += std::string(pick(4) == 0 ? pick(3) : 0, '0');
            // One octet in eight is drawn from the bad list, so about 59 percent of the addresses
            // have four good values before zeros and edits. Without that share too few texts would
            // match.
            text += pick(8) == 0 ? badOctets[pick(std::size(badOctets))] : octets[pick(std::size(octets))];
        }
        if (pick(2)) text += masks[pick(std::size(masks))];
        // Three of five outcomes change one character, and the other two leave the text alone, so
        // intact addresses remain in the mix.
        switch (pick(5)) {
        case 0:
            // The three dots are present whatever the octets are, so the text is not empty and the
            // argument of pick is at least 1.
            text.erase(pick(text.size()), 1);
            break;
        case 1:
            // The position may equal the length, which appends the character: a stray byte after a
            // complete address is a mistake the matchers must notice.
            text.insert(pick(text.size() + 1), 1, alphabet[pick(alphabet.size())]);
            break;
        case 2:
            text[pick(text.size())] = alphabet[pick(alphabet.size())];
            break;
        default:
            break;
        }
        check(text);
    }

    // Long texts: repeated address fragments.
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        std::size_t len = 30 + pick(400);
        while (text.size() < len)
            text += pick(2) ? "1.2.3.4" : (pick(2) ? "/24." : "255.");
        check(text.substr(0, len));
    }

    std::string report;
    for (const auto& d : disagreements)
        report += d + "\n";
    EXPECT_TRUE(disagreements.empty()) << report;

    // The generators must reach both answers of both patterns often enough to mean something.
    EXPECT_GT(addressMatches, 3000u);
    EXPECT_GT(rangeMatches, 3000u);
    // No text can match both patterns, because one demands a slash and the other has no place for
    // it. The subtraction therefore counts exactly the texts that match neither.
    EXPECT_GT(checked - addressMatches - rangeMatches, 50000u);
}
