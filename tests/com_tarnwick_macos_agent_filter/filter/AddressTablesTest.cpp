/*
 * Feeds address entries, each with a threat type, into BlockAllowBase and checks what
 * lookupAddress and containsAddress answer for single addresses. The first tests use hand-written
 * entries to fix which texts are accepted, which addresses a prefix length covers, and which entry
 * wins when several match. The random tests then compare the tables with a plain walk over the
 * entries, ReferenceTables for IPv4 and an inline loop for IPv6. The order of adding matters
 * throughout, because among overlapping networks the one added first decides.
 */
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
    // GoogleTest builds a new fixture object for each test, so each TEST_F starts with empty
    // tables and no entry leaks from one test into another.
    BlockAllowBase tables;
};

TEST_F(AddressTablesTest, EntryForms) {
    // This /24 stays the only accepted entry around 203.0.113.9. The single address on the next
    // line has another type, so a lookup that still answers Forensics proves that the single entry
    // was dropped.
    tables.addIPEntry("203.0.113.0/24", T::Forensics);
    tables.addIPEntry("203.0.113.9", T::Phishing); // single IPv4 without prefix: not stored
    tables.addIPEntry("198.51.100.9/32", T::Phishing);
    tables.addIPEntry("999.1.1.1/8", T::DarkWeb); // octet out of range
    tables.addIPEntry("10.0.0.0/40", T::DarkWeb); // prefix beyond the pattern
    tables.addIPEntry("11.0.0.0/33", T::DarkWeb); // within the pattern, but no IPv4 network
    tables.addIPEntry("10.0.0.0/-1", T::DarkWeb);
    tables.addIPEntry("010.000.000.000/8", T::Profiling); // octets are decimal: 010 is 10
    tables.addIPEntry("2001:db8::/32", T::CryptoJacking);
    tables.addIPEntry("2001:DB9:1::1", T::Audio);    // single address, any written form
    tables.addIPEntry("2001:db8:2::/abc", T::Video); // prefix that is no number: never matches
    tables.addIPEntry("2001:db8:3::/129", T::Video); // prefix out of range: never matches
    tables.addIPEntry("fe80::1%eth0", T::Video);     // zone suffix: not an address
    tables.addIPEntry(" 192.0.2.0/24", T::Video);    // no trimming

    // Each row gives a label, the address looked up and the expected type. None is expected both
    // for addresses outside the stored networks and for texts that are no address, so a malformed
    // lookup text must come back as a plain miss.
    const std::vector<AddressCase> cases = {
        {"network through the first-octet search", "203.0.113.7", T::Forensics},
        {"network address through the exact probe", "203.0.113.0", T::Forensics},
        {"single IPv4 written without prefix is not stored", "203.0.113.9", T::Forensics},
        {"/32 holds only its address", "198.51.100.9", T::Phishing},
        {"/32 holds nothing else", "198.51.100.10", T::None},
        {"out-of-range octet", "999.1.1.1", T::None},
        {"a length above 32 is no network", "11.0.0.0", T::None},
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
        // EXPECT lets the remaining rows run after a mismatch, and the streamed label and address
        // tell which row failed.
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

// Every length holds exactly the addresses it covers, whichever first octets they have: a network is
// looked for under each octet it reaches, not only under its own. The network address is written with
// host bits set and in another octet than most of what it covers, as rules files do.
TEST(AddressTablesLengths, EachLengthHoldsExactlyWhatItCovers) {
    struct Case {
        const char* entry;
        std::vector<const char*> inside;
        // Stays empty for the /0 row, since no IPv4 address lies outside that network.
        std::vector<const char*> outside;
    };
    const Case cases[] = {
        {"77.1.2.3/0", {"0.0.0.0", "1.2.3.4", "203.0.113.7", "255.255.255.255"}, {}},
        {"77.1.2.3/1", {"0.0.0.1", "10.200.0.5", "127.255.255.255"}, {"128.0.0.0", "203.0.113.7"}},
        {"10.0.0.0/7", {"10.200.0.5", "11.0.0.5", "11.255.255.255"}, {"9.255.255.255", "12.0.0.0"}},
        {"11.9.9.9/7", {"10.0.0.0", "11.0.0.5"}, {"12.0.0.1", "9.0.0.1"}},
        {"10.1.2.3/8", {"10.0.0.0", "10.255.255.255"}, {"11.0.0.0", "9.255.255.255"}},
        {"10.200.0.0/9", {"10.128.0.0", "10.255.0.1"}, {"10.127.255.255", "11.0.0.0"}},
        {"172.16.9.9/16", {"172.16.0.0", "172.16.255.255"}, {"172.17.0.0", "172.15.255.255"}},
        {"198.51.100.77/24", {"198.51.100.0", "198.51.100.255"}, {"198.51.101.0", "198.51.99.255"}},
        {"203.0.113.9/32", {"203.0.113.9"}, {"203.0.113.8", "203.0.113.10"}},
    };
    for (const Case& c : cases) {
        // Runs each entry through addIPEntries as well as addIPEntry, so that the bulk path and
        // the single path can't drift apart in what they cover.
        for (const bool bulk : {false, true}) {
            BlockAllowBase blocks;
            BlockAllowBase allow;
            if (bulk) {
                blocks.addIPEntries({{c.entry, T::BotNet}});
                // Entries in the allow table carry None, and lookupAddress gives None for a miss
                // too. The allow table is therefore asked through containsAddress, which tells a
                // match from a miss.
                allow.addIPEntries({{c.entry, T::None}});
            } else {
                blocks.addIPEntry(c.entry, T::BotNet);
                allow.addIPEntry(c.entry, T::None);
            }
            for (const char* ip : c.inside) {
                EXPECT_EQ(blocks.lookupAddress(ip), T::BotNet) << c.entry << " holds " << ip;
                EXPECT_TRUE(allow.containsAddress(ip)) << c.entry << " holds " << ip;
            }
            for (const char* ip : c.outside) {
                EXPECT_EQ(blocks.lookupAddress(ip), T::None) << c.entry << " does not hold " << ip;
                EXPECT_FALSE(allow.containsAddress(ip)) << c.entry << " does not hold " << ip;
            }
        }
    }
}

TEST(AddressTablesLengths, IPv6LengthsHoldExactlyWhatTheyCover) {
    struct Case {
        const char* entry;
        const char* inside;
        // Null when nothing lies outside the network, as with /0; the loop below then skips the
        // second check.
        const char* outside;
    };
    // Lengths that don't end on a byte border are the delicate ones. For 2001:db8::/7 the first
    // byte 0x20 is masked with 0xfe, so 0x20 and 0x21 are inside and 2201::1 is out. For /9 the
    // first byte must be 0x20 and the top bit of the second byte 0, so 2000::1 is inside and
    // 2080::1 is out.
    const Case cases[] = {
        {"2001:db8::/0", "fe80::1", nullptr},
        {"8000::/1", "ffff::1", "7fff:ffff::1"},
        {"2001:db8::/7", "2101::1", "2201::1"},
        {"2001:db8::/9", "2000::1", "2080::1"},
        {"2001:db8::/32", "2001:db8:ffff::1", "2001:db9::1"},
        {"2001:db8:10::/48", "2001:db8:10:ffff::1", "2001:db8:11::1"},
        {"2001:db8:10::/64", "2001:db8:10::ffff", "2001:db8:10:1::1"},
        {"2001:db8:10::9/128", "2001:db8:10:0:0:0:0:9", "2001:db8:10::8"},
    };
    for (const Case& c : cases) {
        BlockAllowBase blocks;
        blocks.addIPEntries({{c.entry, T::CryptoJacking}});
        EXPECT_EQ(blocks.lookupAddress(c.inside), T::CryptoJacking) << c.entry << " holds " << c.inside;
        if (c.outside) {
            EXPECT_EQ(blocks.lookupAddress(c.outside), T::None) << c.entry << " does not hold " << c.outside;
        }
    }
}

TEST_F(AddressTablesTest, TheEarliestNetworkDecidesAcrossOctets) {
    tables.addIPEntry("11.0.0.0/16", T::Phishing);
    tables.addIPEntry("10.0.0.0/7", T::Advertising); // reaches into 11, after the /16 there
    tables.addIPEntry("11.1.0.0/16", T::Video);      // after the /7
    EXPECT_EQ(tables.lookupAddress("11.0.3.4"), T::Phishing);
    EXPECT_EQ(tables.lookupAddress("11.1.3.4"), T::Advertising);
    EXPECT_EQ(tables.lookupAddress("10.1.3.4"), T::Advertising);
    EXPECT_EQ(tables.footprint().octetEntries, 3u) << "a network counts once, whatever octets it reaches";
}

TEST_F(AddressTablesTest, NoneTypedEntriesCountOnlyForTheAllowedForm) {
    // A None entry is stored and matches, but lookupAddress can't show it: even the network
    // address, which the exact probe finds, reads as None. Code that needs to know whether an
    // address is listed has to call containsAddress.
    tables.addIPEntry("192.0.2.0/24", T::None);
    EXPECT_EQ(tables.lookupAddress("192.0.2.0"), T::None);
    EXPECT_TRUE(tables.containsAddress("192.0.2.0"));
    EXPECT_TRUE(tables.containsAddress("192.0.2.200"));
    EXPECT_FALSE(tables.containsAddress("192.0.3.1"));
}

// The lookup walked literally: exact probe, then every network in order of addition.
class ReferenceTables {
public:
    void add(const std::string& entry, ThreatType type) {
        unsigned a, b, c, d, n;
        char tail;
        // The result 5 means that five numbers were read and nothing followed them; a character
        // after the length would fill tail and make it 6. The check on n drops the lengths 33 to
        // 39 that the random test also produces.
        if (std::sscanf(entry.c_str(), "%u.%u.%u.%u/%u%c", &a, &b, &c, &d, &n, &tail) == 5 && n <= 32) {
            const std::string address = entry.substr(0, entry.find('/'));
            // A repeated address text overwrites the earlier type here, while nets keeps both
            // entries. The exact probe thus answers with the newest type and the walk with the
            // oldest, and the real tables must show the same difference.
            subnet4[address] = type;
            nets.push_back({(a << 24) | (b << 16) | (c << 8) | d, n, type});
        }
    }
    ThreatType lookup(const std::string& ip) const {
        unsigned a, b, c, d;
        char tail;
        if (std::sscanf(ip.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return T::None;
        const auto exact = subnet4.find(ip);
        // An exact hit typed None does not end the lookup; the walk below may still find a network
        // with a type.
        if (exact != subnet4.end() && exact->second != T::None) return exact->second;
        const std::uint32_t addr = (a << 24) | (b << 16) | (c << 8) | d;
        for (const Net& net : nets) {
            // Shifting a 32-bit value by 32 is undefined in C++, so length 0 gets its mask of 0
            // separately. Length 9, for instance, shifts by 23 and gives 0xFF800000.
            const std::uint32_t mask = net.prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - net.prefix);
            // Both sides are masked because value still holds the host bits of the entry as
            // written. Returning on the first hit is what makes the earliest network decide.
            if ((addr & mask) == (net.value & mask)) return net.type;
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
    std::vector<Net> nets; // in order of addition
};

TEST(AddressTablesRandom, SameAnswersAsTheLiteralWalk) {
    // The fixed seed repeats the same entries and addresses on each run of a build, so a failure
    // can be reproduced.
    std::mt19937 rng(7);
    auto octet = [&](unsigned max) { return std::to_string(rng() % (max + 1)); };
    std::vector<std::pair<std::string, ThreatType>> entries;
    for (int i = 0; i < 3000; ++i) {
        // Few first octets and few second octets, so that networks overlap a lot; the last ones are wider
        // than /8 (any wider earlier one would decide nearly every lookup).
        const unsigned length = i < 2950 ? rng() % 40 : rng() % 8;
        const std::string entry = std::to_string(10 + rng() % 3) + "." + octet(7) + "." + octet(255) + "." +
                                  octet(255) + "/" + std::to_string(length);
        entries.emplace_back(entry, static_cast<ThreatType>(1 + rng() % 29));
    }
    ReferenceTables reference;
    BlockAllowBase single;
    BlockAllowBase bulk;
    for (const auto& [entry, type] : entries) {
        reference.add(entry, type);
        single.addIPEntry(entry, type);
    }
    // The entries go in through two bulk calls to check that the second call appends to the order
    // of the first. If each batch were ordered by itself, a later network could win over an
    // earlier one.
    bulk.addIPEntries({entries.begin(), entries.begin() + 1000});
    bulk.addIPEntries({entries.begin() + 1000, entries.end()});
    for (int i = 0; i < 20000; ++i) {
        // First octets run from 9 to 13 while the entries are written with 10 to 12, and second
        // octets go one above the entries' maximum of 7. Some addresses can thus be reached just
        // through a wide network filed under another octet.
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
        // Lengths run from 32 to 128. Bytes 4 to 15 hold 0 to 3, so their top six bits are zero: a
        // length up to 38 covers every address drawn here, while longer ones begin to tell
        // addresses apart.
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
            // Compares bit by bit, highest bit first, and stops at the first difference. Bit 35,
            // for example, is in byte 4 under the mask 0x80 >> 3, which is 0x10. Slow but simple
            // enough to serve as the yardstick.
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
