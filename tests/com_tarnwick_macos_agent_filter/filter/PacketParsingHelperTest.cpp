/*
 * Builds Ethernet frames in memory, spoils some of them by patching bytes or cutting the end, and
 * runs parseFrame over the lot from one table. Frames that parse must give the transport offset,
 * ports, address text and protocol number of their row; the spoiled ones must give no result, so a
 * caller gets nothing rather than half-read fields.
 */
#include "com_tarnwick_macos_agent_filter/filter/PacketParsingHelper.h"
#include "tests/support/DnsFrames.h"

#include <gtest/gtest.h>

using namespace tw;
using namespace tw::testing;

TEST(PacketParsingHelper, FramesGiveAddressesPortsAndTransportPosition) {
    Bytes query = dnsMessage(0x1a2b, false, "example.org");
    Bytes vlan = ipv4Frame(40000, 53, query);
    vlan[12] = 0x81;
    vlan[13] = 0x00;
    Bytes ihl4 = ipv4Frame(40000, 53, query);
    // The low four bits count the header in 32-bit words: 4 means 16 bytes, less than the 20 that
    // IPv4 needs at least.
    ihl4[14] = 0x44;
    Bytes v6 = ipv6Frame(53, 40000, query);
    Bytes v6Short = v6;
    // 14 bytes of Ethernet and 40 of IPv6 leave 3 bytes here, one short of the four that hold both
    // ports.
    v6Short.resize(57);
    Bytes v4NoPorts = ipv4Frame(40000, 53, {}, 6);
    v4NoPorts.resize(14 + 24 + 3);
    Bytes short33 = ipv4Frame(1, 2, {});
    // One byte short of 14 + 20, the smallest Ethernet and IPv4 headers together.
    short33.resize(33);

    struct Case {
        const char* name;
        Bytes frame;
        bool ok;
        std::size_t transport = 0;
        std::uint16_t src = 0, dst = 0;
        std::string srcAddress, dstAddress;
        bool ipv6 = false;
    };
    Case cases[] = {
        {"ipv4", ipv4Frame(40000, 53, query), true, 34, 40000, 53, "192.0.2.1", "192.0.2.2", false},
        {"ipv4 with a 24-byte header", ipv4Frame(40000, 53, query, 6), true, 38, 40000, 53, "192.0.2.1",
         "192.0.2.2", false},
        {"ipv6", v6, true, 54, 53, 40000, "20:01:0D:B8:00:00:00:00:00:00:00:00:00:00:00:02",
         "20:01:0D:B8:00:00:00:00:00:00:00:00:00:00:00:01", true},
        {"802.1Q tag", vlan, false, 0, 0, 0, "", ""},
        {"header length below 5 words", ihl4, false, 0, 0, 0, "", ""},
        {"ipv6 cut before the ports", v6Short, false, 0, 0, 0, "", ""},
        {"ipv4 cut before the ports", v4NoPorts, false, 0, 0, 0, "", ""},
        {"13 bytes", Bytes(13, 0), false, 0, 0, 0, "", ""},
        {"33 bytes of ipv4", short33, false, 0, 0, 0, "", ""},
        {"not ip", [] { Bytes b(60, 0); b[12] = 0x08; b[13] = 0x06; return b; }(), false, 0, 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        auto info = PacketParsingHelper::parseFrame(c.frame);
        ASSERT_EQ(info.has_value(), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(info->transportOffset, c.transport) << c.name;
        EXPECT_EQ(info->sourcePort, c.src) << c.name;
        EXPECT_EQ(info->destinationPort, c.dst) << c.name;
        EXPECT_EQ(info->sourceAddress, c.srcAddress) << c.name;
        EXPECT_EQ(info->destinationAddress, c.dstAddress) << c.name;
        EXPECT_EQ(info->isIPv6, c.ipv6) << c.name;
        EXPECT_EQ(info->protocolNumber, 17) << c.name;
    }
}
