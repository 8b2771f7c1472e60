#include "com_tarnwick_macos_agent_filter/filter/BlockAllowBase.h"

#include "tests/com_tarnwick_macos_agent_filter/filter/ThreatTypePrinter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace tw {
namespace {

using T = ThreatType;

struct AddressCase {
    const char* name;
    const char* ip;
    ThreatType want;
};

class AddressTablesTest : public ::testing::Test {
protected:
    BlockAllowBase tables;
};

TEST_F(AddressTablesTest, EntryForms) {
    tables.addIPEntry("203.0.113.0/24", T::Forensics);
    tables.addIPEntry("203.0.113.9", T::Phishing); // single IPv4 without prefix: not stored
    tables.addIPEntry("198.51.100.9/32", T::Phishing);
    tables.addIPEntry("0.0.0.0/0", T::BotNet);    // only ever consulted for first octet 0
    tables.addIPEntry("999.1.1.1/8", T::DarkWeb); // octet out of range
    tables.addIPEntry("10.0.0.0/40", T::DarkWeb); // prefix beyond the pattern
    tables.addIPEntry("10.0.0.0/-1", T::DarkWeb);
    tables.addIPEntry("010.000.000.000/8", T::Profiling); // octets are decimal: 010 is 10
    tables.addIPEntry("2001:db8::/32", T::CryptoJacking);
    tables.addIPEntry("2001:DB9:1::1", T::Audio);    // single address, any written form
    tables.addIPEntry("2001:db8:2::/abc", T::Video); // prefix that is no number: never matches
    tables.addIPEntry("2001:db8:3::/129", T::Video); // prefix out of range: never matches
    tables.addIPEntry("fe80::1%eth0", T::Video);     // zone suffix: not an address
    tables.addIPEntry(" 192.0.2.0/24", T::Video);    // no trimming

    const std::vector<AddressCase> cases = {
        {"network through the first-octet search", "203.0.113.7", T::Forensics},
        {"network address through the exact probe", "203.0.113.0", T::Forensics},
        {"single IPv4 written without prefix is not stored", "203.0.113.9", T::Forensics},
        {"/32 holds only its address", "198.51.100.9", T::Phishing},
        {"/32 holds nothing else", "198.51.100.10", T::None},
        {"/0 under first octet 0", "0.1.2.3", T::BotNet},
        {"/0 does not reach other first octets", "1.2.3.4", T::None},
        {"out-of-range octet", "999.1.1.1", T::None},
        {"leading zeros read as decimal", "10.200.3.4", T::Profiling},
        {"IPv6 network", "2001:0db8:0000:0000:0000:0000:0000:0001", T::CryptoJacking},
        {"IPv6 network, short form", "2001:db8:ffff::1", T::CryptoJacking},
        {"IPv6 single address in another form", "2001:db9:1:0:0:0:0:1", T::Audio},
        {"IPv6 beside the single address", "2001:db9:1::2", T::None},
        {"IPv6 outside", "2001:dba::1", T::None},
        {"IPv4 with spaces", "192.0.2.5", T::None},
        {"not an address", "example.com", T::None},
        {"empty", "", T::None},
    };
    for (const AddressCase& c : cases) {
        EXPECT_EQ(tables.lookupAddress(c.ip), c.want) << c.name << ": " << c.ip;
    }
    EXPECT_FALSE(tables.containsAddress("198.51.100.10"));
    EXPECT_TRUE(tables.containsAddress("2001:db8::5"));
}

TEST_F(AddressTablesTest, EarliestNetworkUnderTheOctetDecides) {
    tables.addIPEntry("10.0.0.0/8", T::Advertising);
    tables.addIPEntry("10.1.0.0/16", T::Phishing);
    EXPECT_EQ(tables.lookupAddress("10.1.2.3"), T::Advertising);
    // The exact probe by network address text comes first.
    EXPECT_EQ(tables.lookupAddress("10.1.0.0"), T::Phishing);
}

TEST_F(AddressTablesTest, PrefixesAbove32UseTheRightShift) {
    // 33: mask 0x7FFFFFFF, range [net & mask, net | 0x80000000]; clipped to the octet it covers all of 10.x.
    tables.addIPEntry("10.0.0.0/33", T::Execution);
    tables.addIPEntry("11.0.0.0/39", T::Persistence);
    EXPECT_EQ(tables.lookupAddress("10.250.1.1"), T::Execution);
    EXPECT_EQ(tables.lookupAddress("11.0.0.0"), T::Persistence);
    EXPECT_EQ(tables.lookupAddress("11.200.0.1"), T::Persistence);
}

TEST_F(AddressTablesTest, NoneTypedEntriesCountOnlyForTheAllowedForm) {
    tables.addIPEntry("192.0.2.0/24", T::None);
    EXPECT_EQ(tables.lookupAddress("192.0.2.0"), T::None);
    EXPECT_TRUE(tables.containsAddress("192.0.2.0"));
    EXPECT_TRUE(tables.containsAddress("192.0.2.200"));
    EXPECT_FALSE(tables.containsAddress("192.0.3.1"));
}

// The lookup as the rules define it, walked literally: exact probe, then every network under the first
// octet in order of addition, then every IPv6 entry.
class ReferenceTables {
public:
    void add(const std::string& entry, ThreatType type) {
        unsigned a, b, c, d, n;
        char tail;
        if (std::sscanf(entry.c_str(), "%u.%u.%u.%u/%u%c", &a, &b, &c, &d, &n, &tail) == 5 && n <= 39) {
            const std::string address = entry.substr(0, entry.find('/'));
            subnet4[address] = type;
            octets[a].push_back({(a << 24) | (b << 16) | (c << 8) | d, n, type});
        }
    }
    ThreatType lookup(const std::string& ip) const {
        unsigned a, b, c, d;
        char tail;
        if (std::sscanf(ip.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return T::None;
        const auto exact = subnet4.find(ip);
        if (exact != subnet4.end() && exact->second != T::None) return exact->second;
        const std::uint32_t addr = (a << 24) | (b << 16) | (c << 8) | d;
        const auto list = octets.find(a);
        if (list == octets.end()) return T::None;
        for (const Net& net : list->second) {
            const int shift = 32 - static_cast<int>(net.prefix);
            std::uint32_t mask = shift >= 32 ? 0 : shift >= 0 ? (0xFFFFFFFFu << shift) : (0xFFFFFFFFu >> -shift);
            if ((mask & net.value) <= addr && addr <= (net.value | ~mask)) return net.type;
        }
        return T::None;
    }

private:
    struct Net {
        std::uint32_t value;
        unsigned prefix;
        ThreatType type;
    };
    std::map<std::string, ThreatType> subnet4;
    std::map<unsigned, std::vector<Net>> octets;
};

TEST(AddressTablesRandom, SameAnswersAsTheLiteralWalk) {
    std::mt19937 rng(7);
    auto octet = [&](unsigned max) { return std::to_string(rng() % (max + 1)); };
    std::vector<std::pair<std::string, ThreatType>> entries;
    for (int i = 0; i < 3000; ++i) {
        // Few first octets and few second octets, so that networks overlap a lot.
        const std::string entry = std::to_string(10 + rng() % 3) + "." + octet(7) + "." + octet(255) + "." +
                                  octet(255) + "/" + std::to_string(rng() % 40);
        entries.emplace_back(entry, static_cast<ThreatType>(1 + rng() % 29));
    }
    ReferenceTables reference;
    BlockAllowBase single;
    BlockAllowBase bulk;
    for (const auto& [entry, type] : entries) {
        reference.add(entry, type);
        single.addIPEntry(entry, type);
    }
    bulk.addIPEntries({entries.begin(), entries.begin() + 1000});
    bulk.addIPEntries({entries.begin() + 1000, entries.end()});
    for (int i = 0; i < 20000; ++i) {
        const std::string ip = std::to_string(9 + rng() % 5) + "." + octet(8) + "." + octet(255) + "." + octet(255);
        const ThreatType want = reference.lookup(ip);
        ASSERT_EQ(single.lookupAddress(ip), want) << ip;
        ASSERT_EQ(bulk.lookupAddress(ip), want) << ip;
    }
    // Network addresses themselves go through the exact probe.
    for (const auto& [entry, type] : entries) {
        const std::string ip = entry.substr(0, entry.find('/'));
        ASSERT_EQ(bulk.lookupAddress(ip), reference.lookup(ip)) << ip;
    }
}

TEST(AddressTablesRandom, IPv6SameAnswersAsAWalk) {
    std::mt19937 rng(11);
    struct Net {
        std::array<std::uint8_t, 16> bytes;
        int prefix;
        ThreatType type;
    };
    std::vector<Net> nets;
    BlockAllowBase tables;
    std::vector<std::pair<std::string, ThreatType>> entries;
    for (int i = 0; i < 500; ++i) {
        std::array<std::uint8_t, 16> bytes{0x20, 0x01, 0x0d, 0xb8};
        for (int k = 4; k < 16; ++k)
            bytes[k] = static_cast<std::uint8_t>(rng() % 4);
        const int prefix = 32 + static_cast<int>(rng() % 97);
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, bytes.data(), text, sizeof(text));
        const auto type = static_cast<ThreatType>(1 + rng() % 29);
        entries.emplace_back(std::string(text) + "/" + std::to_string(prefix), type);
        nets.push_back({bytes, prefix, type});
    }
    tables.addIPEntries(entries);
    for (int i = 0; i < 5000; ++i) {
        std::array<std::uint8_t, 16> bytes{0x20, 0x01, 0x0d, 0xb8};
        for (int k = 4; k < 16; ++k)
            bytes[k] = static_cast<std::uint8_t>(rng() % 4);
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, bytes.data(), text, sizeof(text));
        // Which of several matching entries decides is not fixed by the rules; ours is the earliest.
        ThreatType want = T::None;
        for (const Net& n : nets) {
            bool inside = true;
            for (int bit = 0; bit < n.prefix && inside; ++bit) {
                const int mask = 0x80 >> (bit % 8);
                inside = (bytes[bit / 8] & mask) == (n.bytes[bit / 8] & mask);
            }
            if (inside) {
                want = n.type;
                break;
            }
        }
        ASSERT_EQ(tables.lookupAddress(text), want) << text;
    }
}

} // namespace
} // namespace tw
