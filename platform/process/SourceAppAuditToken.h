#pragma once

// The audit token of the process that opened a flow, made from the flow's addresses: the socket through
// socket diagnostics, the process through the socket owners cache. The network-extension layer asks for
// it when it hands a new flow to the filter.

#include "platform/process/AuditToken.h"
#include "platform/process/SocketDiag.h"
#include "platform/process/SocketOwners.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tw::platform {

class SourceAppAuditToken {
public:
    SourceAppAuditToken() = default;

    /// The token of the flow's process: nothing when no local socket has these addresses; a token with pid
    /// 0 when the socket is found but no process holds it any more.
    std::optional<std::vector<std::uint8_t>> tokenFor(const FlowAddresses& flow);

private:
    SocketDiag m_diag;
    SocketOwners m_owners;
};

} // namespace tw::platform
