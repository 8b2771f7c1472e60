/*
 * Builds raw IPv4 and IPv6 packets byte by byte and feeds them to parseQueuedPacket(), which must
 * fill in a flow's endpoints from a TCP packet and refuse the rest. The two builders give
 * well-formed starting points; the refused cases are mostly made by cutting a packet short or
 * overwriting one byte. Checksums and the IP length fields stay zero, so the expected results rest
 * on the size of the buffer.
 */
#include "platform/netext/FlowInterceptor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <vector>

using namespace tw::platform;

namespace {

// A SYN from 192.0.2.1:40000 to 203.0.113.10:443 with a header of `ihl` words.
std::vector<std::uint8_t> ipv4Syn(int ihl = 5, std::uint8_t protocol = 6) {
    std::vector<std::uint8_t> p(ihl * 4, 0);
    // The low half of byte 0 counts the header in 32-bit words: ihl 6 gives 0x46 and 24 bytes, so
    // the ports start at byte 24 instead of 20.
    p[0] = static_cast<std::uint8_t>(0x40 | ihl);
    p[9] = protocol;
    std::uint8_t src[] = {192, 0, 2, 1}, dst[] = {203, 0, 113, 10};
    std::copy(src, src + 4, p.begin() + 12);
    std::copy(dst, dst + 4, p.begin() + 16);
    // Ports are big-endian: 0x9c40 is 40000 and 0x01bb is 443.
    std::uint8_t tcp[20] = {0x9c, 0x40, 0x01, 0xbb};
    tcp[13] = 0x02;
    p.insert(p.end(), tcp, tcp + 20);
    return p;
}

// A SYN from [2001:db8::1]:40000 to [2001:db8:1::10]:8080, optionally after a hop-by-hop header.
std::vector<std::uint8_t> ipv6Syn(bool hopByHop = false) {
    std::vector<std::uint8_t> p(40, 0);
    p[0] = 0x60;
    p[6] = hopByHop ? 0 : 6;
    std::uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8}, dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1};
    src[15] = 1;
    dst[15] = 0x10;
    std::copy(src, src + 16, p.begin() + 8);
    std::copy(dst, dst + 16, p.begin() + 24);
    if (hopByHop) {
        // The first byte, 6, names TCP as what follows; the length byte 0 means 8 bytes in all, so
        // the ports move from byte 40 to byte 48.
        std::uint8_t hbh[8] = {6, 0, 1, 4, 0, 0, 0, 0};
        p.insert(p.end(), hbh, hbh + 8);
    }
    std::uint8_t tcp[20] = {0x9c, 0x40, 0x1f, 0x90};
    p.insert(p.end(), tcp, tcp + 20);
    return p;
}

} // namespace

TEST(QueuedPacket, EndpointsComeFromTheSyn) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        bool ok;
        std::string remote, remotePort, local;
        bool ipv6;
    };
    auto truncated = ipv4Syn();
    // 23 bytes hold the whole IP header but only three of the four port bytes.
    truncated.resize(23);
    auto ipv6Short = ipv6Syn();
    ipv6Short.resize(42);
    auto fragment = ipv4Syn();
    // This is the low byte of the fragment offset, counted in units of 8: 0x10 puts the data 128
    // bytes into the datagram, where no TCP header can be read.
    fragment[7] = 0x10;
    auto badIhl = ipv4Syn();
    // Version 4 with a length of 4 words, 16 bytes, which is less than the fixed 20-byte header.
    badIhl[0] = 0x44;
    Case cases[] = {
        {"ipv4", ipv4Syn(), true, "203.0.113.10", "443", "192.0.2.1", false},
        {"ipv4 with options", ipv4Syn(6), true, "203.0.113.10", "443", "192.0.2.1", false},
        {"ipv6", ipv6Syn(), true, "2001:db8:1::10", "8080", "2001:db8::1", true},
        {"ipv6 after hop-by-hop", ipv6Syn(true), true, "2001:db8:1::10", "8080", "2001:db8::1", true},
        {"udp", ipv4Syn(5, 17), false, "", "", "", false},
        {"cut short", truncated, false, "", "", "", false},
        {"ipv6 cut short", ipv6Short, false, "", "", "", false},
        {"later fragment", fragment, false, "", "", "", false},
        {"header length below 5", badIhl, false, "", "", "", false},
        {"empty", {}, false, "", "", "", false},
    };
    for (const auto& c : cases) {
        FilterSocketFlow flow;
        EXPECT_EQ(parseQueuedPacket(c.packet, flow), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_FALSE(flow.remoteEndpoint) << c.name;
            continue;
        }
        ASSERT_TRUE(flow.remoteEndpoint && flow.localEndpoint) << c.name;
        EXPECT_EQ(flow.remoteEndpoint->hostname, c.remote) << c.name;
        EXPECT_EQ(flow.remoteEndpoint->port, c.remotePort) << c.name;
        EXPECT_EQ(flow.localEndpoint->hostname, c.local) << c.name;
        EXPECT_EQ(flow.localEndpoint->port, "40000") << c.name;
        EXPECT_EQ(flow.isIPv6, c.ipv6) << c.name;
        EXPECT_FALSE(flow.remoteHostname) << c.name;
    }
}

// Addresses are written as the platform writes them, whatever their numbers.
TEST(QueuedPacket, IPv4AddressesAreWrittenAsThePlatformWritesThem) {
    auto packet = ipv4Syn();
    for (int v = 0; v < 256; ++v) {
        // The bytes run through one-, two- and three-digit numbers in different positions: v = 107
        // gives 107.148.10.7.
        const std::uint8_t remote[] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(255 - v),
                                       static_cast<std::uint8_t>(v / 10), static_cast<std::uint8_t>(v % 100)};
        std::copy(remote, remote + 4, packet.begin() + 16);
        char want[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, remote, want, sizeof want);
        FilterSocketFlow flow;
        ASSERT_TRUE(parseQueuedPacket(packet, flow));
        EXPECT_EQ(flow.remoteEndpoint->hostname, want);
    }
}
