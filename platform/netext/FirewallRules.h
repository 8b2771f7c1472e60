#pragma once

// The filter settings as firewall rules: a chain of our own in the filter table of iptables and ip6tables,
// jumped to first thing from OUTPUT. The chain lets loopback and the extension's own marked sockets pass,
// answers SYNs that come back with the reject mark by a TCP reset, and hands the SYN of every other new
// outbound TCP connection to the netfilter queue. "--queue-bypass" lets traffic flow while no program
// listens on the queue (the extension is stopped or crashed); a full queue drops instead (no fail-open),
// so load never lets a connection past the filter. With several queues the SYNs are spread over them by
// the CPU that sent them ("--queue-cpu-fanout"), so each queue's reader gets the flows of its CPUs.

#include "platform/netext/FilterFlow.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw::platform {

struct FirewallConfig {
    std::string chainName = "TARNWICK_OUT";
    /// The first queue; the flows are spread over `queueCount` queues from there.
    std::uint16_t queueNumber = 4747;
    std::uint32_t socketMark = 0;
    std::uint32_t rejectMark = 0;
    bool ipv6 = true;
    std::uint16_t queueCount = 1;

    /// The last queue, or nothing when the range does not fit in the queue numbers (or is empty).
    std::optional<std::uint16_t> lastQueue() const;
};

enum class IpFamily { v4, v6 };

/// Whether this process may change the firewall and take a netfilter queue: root, or a process holding the
/// CAP_NET_ADMIN capability in its effective set.
bool mayAdministerNetwork();

class FirewallRules {
public:
    explicit FirewallRules(FirewallConfig config);

    /// The iptables-restore input that (re)creates the chain for one family, or an error text when the
    /// settings hold a rule that cannot be expressed.
    std::optional<std::string> restoreScript(const FilterSettings& settings, IpFamily family,
                                             std::string* error) const;

    /// Creates or replaces the chain (atomically per family) and makes sure OUTPUT jumps to it first, and
    /// only once: jumps left by starts that crashed are removed. Nothing on success, else what failed; on
    /// failure every rule of ours is removed again.
    std::optional<std::string> install(const FilterSettings& settings) const;

    /// Removes the jump and the chain in both families. Safe to call when nothing is installed.
    void remove() const;

    /// True when OUTPUT jumps to our chain in the family.
    bool isInstalled(IpFamily family) const;

    const FirewallConfig& config() const { return m_config; }

private:
    /// The positions (from 1) of the OUTPUT rules that jump to our chain; nothing when OUTPUT cannot be listed.
    std::optional<std::vector<int>> jumpPositions(IpFamily family) const;
    /// Makes the jump to our chain the first rule of OUTPUT and the only jump to it.
    std::optional<std::string> placeJump(IpFamily family) const;

    FirewallConfig m_config;
};

} // namespace tw::platform
