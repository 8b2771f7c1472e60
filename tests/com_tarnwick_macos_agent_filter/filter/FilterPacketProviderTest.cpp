/*
 * Feeds hand-built DNS frames straight into the packet provider and checks what they leave in two
 * stores: the queries still pending, and the cache from address to name. A query to port 53
 * becomes pending under its id; an answer from port 53 that fits it files its addresses in the
 * cache and ends the wait. Stopping empties both stores and raises a process-wide flag that makes
 * further frames ignored, so each test begins with a start.
 */
#include "com_tarnwick_macos_agent_filter/filter/FilterPacketProvider.h"
#include "tests/support/DnsFrames.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tw;
using namespace tw::testing;
using platform::InterfaceType;

namespace {

// The two stores are declared before the provider that is built on them, so they also outlive it.
// The provider gets no capture (nullptr): its frames come only from the tests' own calls.
class FilterPacketProviderTest : public ::testing::Test {
protected:
    void SetUp() override { m_provider.startFilter(nullptr); }
    bool logged(const std::string& s) const { return m_log.contains(s); }

    // Plays a whole lookup: the query goes from port 40000 to 53, the answer back with the ports
    // swapped and the same id and name, so the two match. The verdict is allow even on interfaces
    // the provider ignores, so callers must look at the stores to see whether anything was
    // learned.
    void exchange(InterfaceType type, const std::string& name, std::uint16_t id, const std::vector<DnsRecord>& answers,
                  bool ipv6 = false) {
        auto q = dnsMessage(id, false, name);
        auto r = dnsMessage(id, true, name, answers);
        EXPECT_EQ(m_provider.handlePacket(type, ipv6 ? ipv6Frame(40000, 53, q) : ipv4Frame(40000, 53, q)),
                  PacketVerdict::allow);
        EXPECT_EQ(m_provider.handlePacket(type, ipv6 ? ipv6Frame(53, 40000, r) : ipv4Frame(53, 40000, r)),
                  PacketVerdict::allow);
    }

    DNSQuery m_queries;
    DNSCacheService m_cache;
    FilterPacketProvider m_provider{nullptr, m_queries, m_cache};
    testsupport::LogCapture m_log;
};

const Bytes kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};

} // namespace

TEST_F(FilterPacketProviderTest, AnswersOfWiredWifiAndLoopbackInterfacesNameTheirAddresses) {
    exchange(InterfaceType::wiredEthernet, "ads.example", 1, {aRecord(203, 0, 113, 10)});
    exchange(InterfaceType::wifi, "wifi.example", 2, {aRecord(203, 0, 113, 11)});
    // The frame's IP version and the record's are independent: here an A and an AAAA record both
    // travel over IPv6.
    exchange(InterfaceType::loopback, "stub.example", 3, {aRecord(203, 0, 113, 12), aaaaRecord(kV6)}, true);
    EXPECT_EQ(m_cache.lookup("203.0.113.10"), "ads.example");
    EXPECT_EQ(m_cache.lookup("203.0.113.11"), "wifi.example");
    EXPECT_EQ(m_cache.lookup("2001:0db8:0000:0000:0000:0000:0000:0010"), "stub.example");
    EXPECT_TRUE(m_queries.pendingSnapshot()->empty()) << "answered queries are no longer pending";
}

// A program that connects to ::ffff:a.b.c.d sends IPv4 to a.b.c.d: that is the address its flow is
// decided by, so the answer must name it, alone or at the end of an alias chain.
TEST_F(FilterPacketProviderTest, AnIPv4MappedAnswerNamesItsIPv4AddressToo) {
    const Bytes mappedLocal = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 9, 10, 8};
    const Bytes mappedPublic = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 70};
    // One bit off the mapped prefix (0xfffe, not 0xffff), so this one must stay a plain IPv6
    // address.
    const Bytes almostMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 203, 0, 113, 71};
    exchange(InterfaceType::wiredEthernet, "mapped.example", 1, {aaaaRecord(mappedLocal)});
    // Both names of the chain are filed for the address, the one asked for first, then the owner
    // of the AAAA record.
    exchange(InterfaceType::wiredEthernet, "alias.example", 2,
             {cnameRecord("alias.example", "target.example"), ownedBy("target.example", aaaaRecord(mappedPublic))});
    exchange(InterfaceType::wiredEthernet, "near.example", 3, {aaaaRecord(almostMapped)});

    EXPECT_EQ(m_cache.lookup("10.9.10.8"), "mapped.example");
    EXPECT_EQ(m_cache.lookup("0000:0000:0000:0000:0000:ffff:0a09:0a08"), "mapped.example");
    EXPECT_EQ(m_cache.names("203.0.113.70"), (std::vector<std::string>{"alias.example", "target.example"}));
    EXPECT_EQ(m_cache.names("0000:0000:0000:0000:0000:ffff:cb00:7146"),
              (std::vector<std::string>{"alias.example", "target.example"}));
    EXPECT_FALSE(m_cache.lookup("203.0.113.71")) << "only ::ffff:0:0/96 maps IPv4";
    // Addresses are counted, not names: two for mapped.example (IPv4 and IPv6 form), two for the
    // alias chain, one for near.example.
    EXPECT_EQ(m_cache.count(), 5u);
}

TEST_F(FilterPacketProviderTest, OtherInterfacesSmallFramesAndTcpAreLeftAlone) {
    // Drops what was logged while the fixture started, so the check for no lines sees only the two
    // exchanges.
    m_log.clear();
    exchange(InterfaceType::cellular, "cell.example", 1, {aRecord(203, 0, 113, 10)});
    exchange(InterfaceType::other, "tun.example", 2, {aRecord(203, 0, 113, 10)});
    EXPECT_TRUE(m_log.lines().empty()) << "no line and no parsing for other interfaces";
    EXPECT_TRUE(m_queries.pendingSnapshot()->empty());

    // Ethernet, IPv4 and UDP headers take at least 14 + 20 + 8 = 42 bytes; this frame is one
    // short.
    Bytes small(41, 0);
    EXPECT_EQ(m_provider.handlePacket(InterfaceType::wiredEthernet, small), PacketVerdict::allow);
    EXPECT_TRUE(logged("Agent: Packet Filter => Packet too small, ignoring"));

    auto q = dnsMessage(7, false, "tcp.example");
    // The last two arguments are the IP header length in 32-bit words (5, so 20 bytes) and the
    // protocol (6, TCP).
    m_provider.handlePacket(InterfaceType::wiredEthernet, ipv4Frame(40000, 53, q, 5, 6));
    EXPECT_TRUE(m_queries.pendingSnapshot()->empty());
    // An exchange handled in full also leaves nothing pending; the empty cache is what shows that
    // the cellular and tunnel answers were not used.
    EXPECT_EQ(m_cache.count(), 0u);
}

TEST_F(FilterPacketProviderTest, QueryWithLongHeaderAndFrameWithBothPorts53) {
    auto q = dnsMessage(0x0101, false, "options.example");
    // Six words make a 24-byte IP header, which moves the UDP ports four bytes on: they are found
    // only if the header's own length is read.
    m_provider.handlePacket(InterfaceType::wiredEthernet, ipv4Frame(40000, 53, q, 6));
    // Pending queries are looked up by the id as four hex digits, leading zero included.
    EXPECT_EQ(m_queries.pendingHostname("0101"), "options.example");

    // Server to server: both ports 53. The query goes through both steps and becomes pending; its answer
    // too, and is stored.
    auto q2 = dnsMessage(0x0202, false, "relay.example");
    m_provider.handlePacket(InterfaceType::wiredEthernet, ipv4Frame(53, 53, q2));
    EXPECT_EQ(m_queries.pendingHostname("0202"), "relay.example");
    auto r2 = dnsMessage(0x0202, true, "relay.example", {aRecord(198, 51, 100, 7)});
    m_provider.handlePacket(InterfaceType::wiredEthernet, ipv4Frame(53, 53, r2));
    EXPECT_EQ(m_cache.lookup("198.51.100.7"), "relay.example");
}

// An answer must fit the pending query in both id and question name; one that does not changes
// neither store.
TEST_F(FilterPacketProviderTest, SpoofedAnswerNeverPutsAnAddressUnderAnAllowedName) {
    auto q = dnsMessage(0x4242, false, "tracker.example");
    m_provider.handlePacket(InterfaceType::wiredEthernet, ipv4Frame(40000, 53, q));
    // Same id, other question: an attacker's guess.
    auto spoof = dnsMessage(0x4242, true, "bank.example", {aRecord(203, 0, 113, 66)});
    m_provider.handlePacket(InterfaceType::wiredEthernet, ipv4Frame(53, 40000, spoof));
    EXPECT_FALSE(m_cache.lookup("203.0.113.66"));
    EXPECT_EQ(m_queries.pendingHostname("4242"), "tracker.example") << "the real answer can still come";
    // An answer without usable records leaves the query pending.
    auto empty = dnsMessage(0x4242, true, "tracker.example");
    m_provider.handlePacket(InterfaceType::wiredEthernet, ipv4Frame(53, 40000, empty));
    EXPECT_EQ(m_queries.pendingHostname("4242"), "tracker.example");
}

TEST_F(FilterPacketProviderTest, StopWaitsForFramesInTheHandlerThenEmptiesEverything) {
    // One name cached and one query pending, so that each store has something to lose at the stop.
    exchange(InterfaceType::wiredEthernet, "ads.example", 1, {aRecord(203, 0, 113, 10)});
    m_provider.handlePacket(InterfaceType::wiredEthernet, ipv4Frame(40000, 53, dnsMessage(9, false, "x.example")));
    m_queries.dispatchGroup().enter(); // a frame still being examined
    std::atomic<bool> completed{false};
    // The stop blocks until the group is empty, so it needs its own thread: called here, it would
    // never reach the leave() below.
    std::thread stopper([&] { m_provider.stopFilter([&] { completed = true; }); });
    // The stop has begun once the flag is up; it then has a while to finish, which it must not.
    EXPECT_TRUE(eventually([] { return packetFilterStopping.load(); })) << "the stop did not begin";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(completed.load());
    // Frames arriving now are ignored.
    m_provider.handlePacket(InterfaceType::wiredEthernet, ipv4Frame(40000, 53, dnsMessage(10, false, "y.example")));
    // The log line is the proof here, since the stop empties the pending queries anyway.
    EXPECT_TRUE(logged("Agent: Packet Filter => Ignoring packet as filter is stopping"));
    // Must come before the join, which would otherwise wait forever.
    m_queries.dispatchGroup().leave();
    stopper.join();
    EXPECT_TRUE(completed.load());
    EXPECT_EQ(m_cache.count(), 0u);
    EXPECT_TRUE(m_queries.pendingSnapshot()->empty());
    EXPECT_TRUE(logged("Agent: => Packet Filtering Clean up finished, stopping filter"));

    // A start after a stop lowers the flag, and the same provider and stores work again.
    m_provider.startFilter(nullptr);
    EXPECT_FALSE(packetFilterStopping.load());
    exchange(InterfaceType::wiredEthernet, "again.example", 11, {aRecord(203, 0, 113, 12)});
    EXPECT_EQ(m_cache.lookup("203.0.113.12"), "again.example");
}
