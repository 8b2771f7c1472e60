#pragma once

// A new outbound flow as the network-extension layer hands it to the filter: its endpoints, the host name
// the application asked for when the platform knows it, and the audit token of the process that opened it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw {

struct HostEndpoint {
    std::string hostname; // address text
    std::string port;     // decimal text
};

struct FilterFlow {
    /// False for a flow that is not a socket flow (never decided; allowed).
    bool isSocketFlow = true;
    /// Absent when the flow has no remote host endpoint.
    std::optional<HostEndpoint> remoteEndpoint;
    std::optional<HostEndpoint> localEndpoint;
    std::optional<std::string> remoteHostname;
    /// The 32-byte token of the flow's process (platform/process), absent when unknown.
    std::optional<std::vector<std::uint8_t>> sourceAppAuditToken;
};

} // namespace tw
