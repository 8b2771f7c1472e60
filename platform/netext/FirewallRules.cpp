/*
 * Turns filter settings into an iptables chain per address family and hooks that chain into
 * OUTPUT, so that new TCP connections are returned, reset or queued for a user-space verdict.
 * install builds the script, loads it, then has placeJump put the jump first; if a tool fails,
 * remove takes everything down again. Only the configuration is kept in memory: what is installed
 * is asked of the tools each time. Changing the tables needs the privilege that
 * mayAdministerNetwork checks.
 */
#include "platform/netext/FirewallRules.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/netext/Command.h"

#include <arpa/inet.h>
#include <cstdio>
#include <string_view>
#include <vector>

namespace tw::platform {

// Looks at the effective capability and not the user id: an ordinary user granted CAP_NET_ADMIN
// passes, and root stripped of it does not. The user id decides only when capget fails.
bool mayAdministerNetwork() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
    // Capabilities are spread over 32-bit words; CAP_NET_ADMIN is 12, so this tests bit 12 of word
    // 0.
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

namespace {

const char* restoreTool(IpFamily f) { return f == IpFamily::v4 ? "iptables-restore" : "ip6tables-restore"; }
const char* tablesTool(IpFamily f) { return f == IpFamily::v4 ? "iptables" : "ip6tables"; }

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

/// The family of a network text, or nothing when it is not an address.
std::optional<IpFamily> familyOf(const std::string& network) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, network.c_str(), buf) == 1) return IpFamily::v4;
    if (inet_pton(AF_INET6, network.c_str(), buf) == 1) return IpFamily::v6;
    return std::nullopt;
}

} // namespace

// The range is inclusive: number 10 with count 4 ends at 13, while 65535 with count 2 would end at
// 65536 and gives nothing. A count of zero has no last queue and is tested by itself.
std::optional<std::uint16_t> FirewallConfig::lastQueue() const {
    const unsigned last = unsigned(queueNumber) + queueCount - 1u;
    if (queueCount == 0 || last > 65535u) return std::nullopt;
    return static_cast<std::uint16_t>(last);
}

FirewallRules::FirewallRules(FirewallConfig config) : m_config(std::move(config)) {}

// Only builds text and runs nothing. The first matching rule that ends the walk decides, so the
// order of the lines is the policy: loopback, then the marks, then the rules in their given order.
std::optional<std::string> FirewallRules::restoreScript(const FilterSettings& settings, IpFamily family,
                                                        std::string* error) const {
    auto fail = [&](const std::string& why) -> std::optional<std::string> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (settings.defaultAction != FilterAction::allow) return fail("only the default action allow is supported");
    const auto lastQueue = m_config.lastQueue();
    if (!lastQueue) return fail("queues " + std::to_string(m_config.queueNumber) + " and the " +
                                std::to_string(m_config.queueCount) + " after it are not valid queue numbers");

    const std::string& chain = m_config.chainName;
    // Naming the chain here creates it, or empties an existing one even under --noflush, so a
    // reinstall does not pile up old rules.
    std::string s = "*filter\n:" + chain + " - [0:0]\n";
    s += "-A " + chain + " -o lo -j RETURN\n";
    // A mark of zero means that no line is written for it.
    if (m_config.socketMark) s += "-A " + chain + " -m mark --mark " + hex(m_config.socketMark) + " -j RETURN\n";
    // Stands before the rules, since a packet with this mark could otherwise match one of them and
    // be queued.
    if (m_config.rejectMark) {
        s += "-A " + chain + " -p tcp -m mark --mark " + hex(m_config.rejectMark) +
             " -j REJECT --reject-with tcp-reset\n";
    }

    std::vector<FilterRule> seen;
    for (const auto& rule : settings.rules) {
        const NetworkRule& n = rule.networkRule;
        // A NetworkRule covers any protocol by default, so TCP has to be set explicitly. Direction
        // "any" is accepted, because OUTPUT sees only outgoing packets.
        if (n.protocol != NetworkProtocol::tcp) return fail("only TCP flows can be filtered");
        if (n.direction == TrafficDirection::inbound) return fail("only outbound flows can be filtered");
        bool duplicate = false;
        // Rules equal in every field, action included, are written once, at the first one's place.
        for (const auto& r : seen) duplicate = duplicate || r == rule;
        if (duplicate) continue;
        seen.push_back(rule);

        // Only the opening packet of a connection matches; later ones run off the end of the chain
        // and return to OUTPUT.
        std::string match = " -p tcp --syn";
        bool otherFamily = false;
        auto addNetwork = [&](const std::optional<std::string>& net, int prefix, const char* flag) -> bool {
            // No network means no address match, so a rule with neither network goes into both
            // families' scripts.
            if (!net || net->empty()) return true;
            auto f = familyOf(*net);
            int maxPrefix = f == IpFamily::v6 ? 128 : 32;
            if (!f || prefix < 0 || prefix > maxPrefix) return false;
            if (*f != family) otherFamily = true;
            match += std::string(" ") + flag + " " + *net + "/" + std::to_string(prefix);
            return true;
        };
        // Reading the network in the message is valid because addNetwork fails only when one is
        // present.
        if (!addNetwork(n.remoteNetwork, n.remotePrefix, "-d")) return fail("bad remote network " + *n.remoteNetwork);
        if (!addNetwork(n.localNetwork, n.localPrefix, "-s")) return fail("bad local network " + *n.localNetwork);
        if (otherFamily) continue;

        std::string target;
        switch (rule.action) {
        case FilterAction::allow: target = "-j RETURN"; break;
        case FilterAction::drop: target = "-j REJECT --reject-with tcp-reset"; break;
        case FilterAction::filterData:
            if (m_config.queueCount == 1) {
                // With --queue-bypass, packets pass when no program is listening on the queue,
                // instead of being dropped.
                target = "-j NFQUEUE --queue-num " + std::to_string(m_config.queueNumber) + " --queue-bypass";
            } else {
                // Queue 0 with count 4 becomes "0:3". The fanout option picks the queue by the CPU
                // handling the packet, not by a hash of the connection.
                target = "-j NFQUEUE --queue-balance " + std::to_string(m_config.queueNumber) + ":" +
                         std::to_string(*lastQueue) + " --queue-bypass --queue-cpu-fanout";
            }
            break;
        }
        s += "-A " + chain + match + " " + target + "\n";
    }
    s += "COMMIT\n";
    return s;
}

std::optional<std::string> FirewallRules::install(const FilterSettings& settings) const {
    std::vector<IpFamily> families{IpFamily::v4};
    if (m_config.ipv6) families.push_back(IpFamily::v6);
    for (IpFamily f : families) {
        std::string why;
        auto script = restoreScript(settings, f, &why);
        // The script's checks do not depend on the family, so bad settings fail on the IPv4 pass,
        // before any tool has run.
        if (!script) return why;
        // --noflush leaves the other chains alone, and -w waits for the lock shared by the
        // iptables tools.
        auto r = runCommand({restoreTool(f), "--noflush", "-w"}, *script);
        if (!r.ok()) {
            // Clears both families, so a failure on IPv6 also undoes the finished IPv4 part.
            remove();
            return std::string(restoreTool(f)) + " failed: " + r.output;
        }
        if (auto why = placeJump(f)) {
            remove();
            return why;
        }
    }
    return std::nullopt;
}

// Gives the 1-based rule numbers that -D expects. For "-P OUTPUT ACCEPT", one foreign "-A OUTPUT"
// rule and then the jump, the result is {2}, as the policy line is not counted.
std::optional<std::vector<int>> FirewallRules::jumpPositions(IpFamily family) const {
    auto listed = runCommand({tablesTool(family), "-w", "-S", "OUTPUT"});
    if (!listed.ok()) return std::nullopt;
    const std::string jump = "-A OUTPUT -j " + m_config.chainName;
    std::vector<int> positions;
    int position = 0;
    std::size_t start = 0;
    while (start < listed.output.size()) {
        std::size_t end = listed.output.find('\n', start);
        if (end == std::string::npos) end = listed.output.size();
        const std::string_view line(listed.output.data() + start, end - start);
        if (line.starts_with("-A OUTPUT ")) {
            ++position;
            // The whole line must be equal: a jump with extra matches still takes up a number but
            // is not listed.
            if (line == jump) positions.push_back(position);
        }
        start = end + 1;
    }
    return positions;
}

// Inserts the new jump before deleting old ones, so the chain does not go unused in between. If
// the only jump is at 3, the insert makes the list {1, 4} and then 4 is deleted.
std::optional<std::string> FirewallRules::placeJump(IpFamily family) const {
    const char* tool = tablesTool(family);
    auto positions = jumpPositions(family);
    if (!positions) return std::string(tool) + " cannot list OUTPUT";
    if (positions->empty() || positions->front() != 1) {
        auto j = runCommand({tool, "-w", "-I", "OUTPUT", "1", "-j", m_config.chainName});
        if (!j.ok()) return std::string(tool) + " failed: " + j.output;
        // The insert moved every other rule down by one, so the earlier numbers no longer hold.
        positions = jumpPositions(family);
        if (!positions) return std::string(tool) + " cannot list OUTPUT";
    }
    // Starts that crashed may have left further jumps: all but the first go, the last one first so that the
    // positions of the others stay as listed.
    for (auto it = positions->rbegin(); it != positions->rend(); ++it) {
        if (*it == 1) continue;
        auto d = runCommand({tool, "-w", "-D", "OUTPUT", std::to_string(*it)});
        if (!d.ok()) return std::string(tool) + " failed: " + d.output;
    }
    return std::nullopt;
}

// The order matters: iptables refuses to delete a chain that is still jumped to or still has
// rules. Results of the flush and delete are ignored, so a chain that does not exist is no
// problem.
void FirewallRules::remove() const {
    for (IpFamily f : {IpFamily::v4, IpFamily::v6}) {
        if (f == IpFamily::v6 && !m_config.ipv6) continue;
        // A crash between two starts may have left more than one jump; remove them all (bounded).
        for (int i = 0; i < 16; ++i) {
            // The delete fails once no jump is left, which normally ends the loop.
            if (!runCommand({tablesTool(f), "-w", "-D", "OUTPUT", "-j", m_config.chainName}).ok()) break;
        }
        runCommand({tablesTool(f), "-w", "-F", m_config.chainName});
        runCommand({tablesTool(f), "-w", "-X", m_config.chainName});
    }
}

// Tells only that the jump exists, not that it comes first or what the chain contains.
bool FirewallRules::isInstalled(IpFamily family) const {
    return runCommand({tablesTool(family), "-w", "-C", "OUTPUT", "-j", m_config.chainName}).ok();
}

} // namespace tw::platform
