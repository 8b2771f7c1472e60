/*
 * Checks the text handed to iptables-restore without touching the system's firewall: settings and
 * an address family go in, and either a whole script or a refusal with a reason comes out. The
 * first test compares the full script, because the order of its lines decides which packets reach
 * the queue. The others look for single lines, covering the split by family, the refused settings
 * and the range of queue numbers.
 */
#include "platform/netext/FirewallRules.h"

#include <gtest/gtest.h>

using namespace tw::platform;

namespace {

// By default a rule matches TCP to anywhere and sends it to the queue; a test passes a network,
// prefix or action only where these matter.
FilterRule outboundTcp(std::optional<std::string> remote = {}, int prefix = 0,
                       FilterAction action = FilterAction::filterData) {
    FilterRule r;
    r.networkRule.remoteNetwork = std::move(remote);
    r.networkRule.remotePrefix = prefix;
    r.networkRule.protocol = NetworkProtocol::tcp;
    r.networkRule.direction = TrafficDirection::outbound;
    r.action = action;
    return r;
}

FirewallRules rules() { return FirewallRules({"TWT", 12, 0x7477'0001, 0x7477'0002, true}); }

} // namespace

// Order matters here, as the first matching target ends the walk through the chain. Loopback and
// the sockets' own mark return before anything else, and the reject mark comes before the queue
// rule, so a marked packet is reset rather than queued again.
TEST(FirewallRules, ChainSkipsLoopbackAndOwnSocketsRejectsMarkedAndQueuesSyns) {
    FilterSettings s;
    s.rules = {outboundTcp(), outboundTcp()}; // two identical rules make one
    auto script = rules().restoreScript(s, IpFamily::v4, nullptr);
    ASSERT_TRUE(script);
    EXPECT_EQ(*script, "*filter\n"
                       ":TWT - [0:0]\n"
                       "-A TWT -o lo -j RETURN\n"
                       "-A TWT -m mark --mark 0x74770001 -j RETURN\n"
                       "-A TWT -p tcp -m mark --mark 0x74770002 -j REJECT --reject-with tcp-reset\n"
                       "-A TWT -p tcp --syn -j NFQUEUE --queue-num 12 --queue-bypass\n"
                       "COMMIT\n");
}

TEST(FirewallRules, NetworksGoToTheirOwnFamilyAndBadSettingsAreRefused) {
    FilterSettings s;
    // An allowed network becomes RETURN and a dropped one a TCP reset, each only in the script of
    // its own family.
    s.rules = {outboundTcp("198.51.100.0", 24, FilterAction::allow), outboundTcp("2001:db8::", 32, FilterAction::drop)};
    auto v4 = rules().restoreScript(s, IpFamily::v4, nullptr);
    auto v6 = rules().restoreScript(s, IpFamily::v6, nullptr);
    ASSERT_TRUE(v4 && v6);
    EXPECT_NE(v4->find("-A TWT -p tcp --syn -d 198.51.100.0/24 -j RETURN\n"), std::string::npos);
    EXPECT_EQ(v4->find("2001:db8"), std::string::npos);
    EXPECT_NE(v6->find("-A TWT -p tcp --syn -d 2001:db8::/32 -j REJECT --reject-with tcp-reset\n"), std::string::npos);

    struct Case {
        const char* name;
        FilterSettings settings;
    };
    FilterSettings udp;
    udp.rules = {outboundTcp()};
    udp.rules[0].networkRule.protocol = NetworkProtocol::udp;
    FilterSettings inbound;
    inbound.rules = {outboundTcp()};
    inbound.rules[0].networkRule.direction = TrafficDirection::inbound;
    FilterSettings badNet;
    badNet.rules = {outboundTcp("not-an-address", 8)};
    FilterSettings badPrefix;
    // An IPv4 prefix ends at 32, so 33 is the first value out of range.
    badPrefix.rules = {outboundTcp("192.0.2.0", 33)};
    FilterSettings defaultDrop;
    defaultDrop.defaultAction = FilterAction::drop;
    for (const auto& c : {Case{"udp", udp}, Case{"inbound", inbound}, Case{"bad network", badNet},
                          Case{"bad prefix", badPrefix}, Case{"default drop", defaultDrop}}) {
        std::string why;
        EXPECT_FALSE(rules().restoreScript(c.settings, IpFamily::v4, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
}

TEST(FirewallRules, SeveralQueuesAreFilledByTheSendingCpuAndTheRangeMustFit) {
    FilterSettings s;
    s.rules = {outboundTcp()};
    struct Case {
        std::uint16_t first, count;
        const char* want; // the queue rule's target, or nothing when refused
    };
    // The last queue is first + count - 1 and must fit in 16 bits: 12 and 4 give 12:15, 65534 and
    // 2 just reach 65535, while 65535 and 2 would need 65536. A count of 0 leaves no queue at all.
    // A single queue uses the plain form, without balance or fanout.
    const Case cases[] = {
        {12, 1, "-j NFQUEUE --queue-num 12 --queue-bypass\n"},
        {12, 4, "-j NFQUEUE --queue-balance 12:15 --queue-bypass --queue-cpu-fanout\n"},
        {65534, 2, "-j NFQUEUE --queue-balance 65534:65535 --queue-bypass --queue-cpu-fanout\n"},
        {65535, 2, nullptr},
        {12, 0, nullptr},
    };
    for (const auto& c : cases) {
        // The marks can be 0 because only the queue rule is looked at here.
        FirewallConfig config{"TWT", c.first, 0, 0, true, c.count};
        std::string why;
        auto script = FirewallRules(config).restoreScript(s, IpFamily::v6, &why);
        if (!c.want) {
            EXPECT_FALSE(script) << c.first << "+" << c.count;
            EXPECT_NE(why.find("not valid queue numbers"), std::string::npos) << why;
            continue;
        }
        ASSERT_TRUE(script) << why;
        EXPECT_NE(script->find(std::string("-A TWT -p tcp --syn ") + c.want), std::string::npos) << *script;
    }
}
