#pragma once

// Which local process opened a flow: its process id and the file name of its executable. The flow's
// audit token is made from its addresses by the process layer (the socket through socket diagnostics, its
// holder through /proc), and read back here.

#include "com_tarnwick_macos_agent_filter/filter/LazyProcess.h"
#include "platform/netext/FilterFlow.h"
#include "platform/process/SourceAppAuditToken.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw {

class ProcessDetailsHelpers {
public:
    /// The pid and name of the flow's process; each may be absent. Every failure is logged once.
    ProcessDetails processDetails(const platform::FilterSocketFlow& flow);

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
