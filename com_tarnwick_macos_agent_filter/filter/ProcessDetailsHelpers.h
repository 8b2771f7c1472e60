#pragma once

// Which local process opened a flow: its process id and the file name of its executable. The flow's
// audit token is made from its addresses by the process layer (from the kernel's record of the connecting
// process where the BPF program runs, else the socket through socket diagnostics and its holder through
// /proc), and read back here.

#include "com_tarnwick_macos_agent_filter/filter/LazyProcess.h"
#include "platform/netext/FilterFlow.h"
#include "platform/process/SourceAppAuditToken.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw {

class ProcessDetailsHelpers {
public:
    /// The pid and name of the flow's process; each may be absent. Every failure is logged once.
    ProcessDetails processDetails(const platform::FilterSocketFlow& flow);

    /// Flows are looked up in the connect-time records first (none: socket diagnostics and /proc only).
    /// Call before flows are looked up.
    void setFlowOwners(std::shared_ptr<const platform::FlowOwnerMap> owners) { m_tokens.setFlowOwners(std::move(owners)); }
    const platform::SourceAppAuditToken& tokens() const { return m_tokens; }

    /// The same from an audit token: "Agent: No audit token" when there is none, "Agent: Could not get
    /// PID" when it names no process.
    static ProcessDetails processDetails(const std::optional<std::vector<std::uint8_t>>& sourceAppAuditToken);

    /// The pid of a 32-byte token; "Agent: Invalid audit token" for any other length.
    static std::optional<std::int32_t> pidFromAuditToken(const std::vector<std::uint8_t>& token);

    /// The last path component of the process's executable; "Agent: Could not get process name" when its
    /// path cannot be read.
    static std::optional<std::string> processName(std::int32_t pid);

private:
    platform::SourceAppAuditToken m_tokens;
};

} // namespace tw
