// The firewall rules installed for real, in a namespace of their own.

#include "platform/netext/Command.h"
#include "platform/netext/FirewallRules.h"
#include "tests/support/NetworkNamespace.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tw::platform;
using namespace tw::testing;

namespace {

FilterSettings outboundTcp() {
    FilterRule r;
    r.networkRule.protocol = NetworkProtocol::tcp;
    r.networkRule.direction = TrafficDirection::outbound;
    FilterSettings s;
    s.rules = {r, r};
    return s;
}

/// The OUTPUT rules of one family, as iptables -S lists them.
std::vector<std::string> outputRules(const char* tool) {
    std::vector<std::string> rules;
    const std::string text = runCommand({tool, "-w", "-S", "OUTPUT"}).output;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.starts_with("-A ")) rules.push_back(line);
        start = end + 1;
    }
    return rules;
}

} // namespace

// Two starts that crashed left two jumps (one behind a rule of someone else's): the next start leaves exactly
// one per family, first in OUTPUT, and the other rule as it was.
TEST(FirewallRulesInNamespace, LeftoverJumpsLeaveOnePerFamily) {
    if (auto why = networkNamespaceUnavailable()) GTEST_SKIP() << *why;
    Netns ns("fw");
    ASSERT_TRUE(ns.ok()) << ns.error();
    EnterNetns in(ns.name());
    ASSERT_TRUE(in.ok());

    FirewallRules rules({"TW_FW_OUT", 4749, 0x7477'0001, 0x7477'0002, true});
    ASSERT_FALSE(rules.install(outboundTcp()));
    for (const char* tool : {"iptables", "ip6tables"}) {
        ASSERT_TRUE(runCommand({tool, "-w", "-A", "OUTPUT", "-p", "udp", "-j", "ACCEPT"}).ok());
        ASSERT_TRUE(runCommand({tool, "-w", "-A", "OUTPUT", "-j", "TW_FW_OUT"}).ok());
        ASSERT_TRUE(runCommand({tool, "-w", "-I", "OUTPUT", "1", "-j", "TW_FW_OUT"}).ok());
        ASSERT_EQ(outputRules(tool).size(), 4u);
    }

    ASSERT_FALSE(rules.install(outboundTcp()));
    for (const char* tool : {"iptables", "ip6tables"}) {
        EXPECT_EQ(outputRules(tool),
                  (std::vector<std::string>{"-A OUTPUT -j TW_FW_OUT", "-A OUTPUT -p udp -j ACCEPT"}))
            << tool;
    }

    // Someone else's rule put before ours: ours goes first again, still once.
    for (const char* tool : {"iptables", "ip6tables"})
        ASSERT_TRUE(runCommand({tool, "-w", "-I", "OUTPUT", "1", "-p", "icmp", "-j", "ACCEPT"}).ok());
    ASSERT_FALSE(rules.install(outboundTcp()));
    auto v4 = outputRules("iptables");
    ASSERT_EQ(v4.size(), 3u);
    EXPECT_EQ(v4[0], "-A OUTPUT -j TW_FW_OUT");
    EXPECT_EQ(std::count(v4.begin(), v4.end(), "-A OUTPUT -j TW_FW_OUT"), 1);

    rules.remove();
    EXPECT_EQ(outputRules("iptables"), (std::vector<std::string>{"-A OUTPUT -p icmp -j ACCEPT",
                                                                 "-A OUTPUT -p udp -j ACCEPT"}));
}
