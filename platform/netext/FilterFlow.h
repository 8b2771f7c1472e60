#pragma once

// The flows and settings of the data filter: what the provider sees of a new connection, the verdicts it
// gives back, and the rules that say which connections are handed to it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw::platform {

/// A numeric endpoint: the address as text (IPv4 dotted, IPv6 in its shortest form) and the port as text.
struct HostEndpoint {
    std::string hostname;
    std::string port;
    bool operator==(const HostEndpoint&) const = default;
};

/// One new outbound TCP connection, seen as its first packet (the SYN), held until a verdict is given.
struct FilterSocketFlow {
    /// Identifies the held packet within its queue; a verdict names the flow by it and by `queue`.
    std::uint32_t identifier = 0;
    /// Which of the interceptor's queues holds the packet (0 for the first).
    std::uint16_t queue = 0;
    std::optional<HostEndpoint> remoteEndpoint;
    std::optional<HostEndpoint> localEndpoint;
    /// The host name the program asked for. The kernel does not know it, so it is always absent here and
    /// the provider takes the name from what it learnt from DNS answers.
    std::optional<std::string> remoteHostname;
    int socketProtocol = 6;
    bool isIPv6 = false;
};

enum class FilterVerdict {
    allow,
    drop,
    /// The provider decides later and calls resumeFlow.
    pause,
};

enum class FilterAction { allow, drop, filterData };
enum class TrafficDirection { any, inbound, outbound };
enum class NetworkProtocol { any, tcp, udp };

/// Which connections a filter rule covers. An absent network with prefix 0 means every address.
struct NetworkRule {
    std::optional<std::string> remoteNetwork;
    int remotePrefix = 0;
    std::optional<std::string> localNetwork;
    int localPrefix = 0;
    NetworkProtocol protocol = NetworkProtocol::any;
    TrafficDirection direction = TrafficDirection::any;
    bool operator==(const NetworkRule&) const = default;
};

struct FilterRule {
    NetworkRule networkRule;
    FilterAction action = FilterAction::filterData;
    bool operator==(const FilterRule&) const = default;
};

/// The settings the provider applies when it starts: its rules and what happens to everything else.
struct FilterSettings {
    std::vector<FilterRule> rules;
    FilterAction defaultAction = FilterAction::allow;
};

} // namespace tw::platform
