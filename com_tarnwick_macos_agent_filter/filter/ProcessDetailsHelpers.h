#pragma once

// Which local process opened a flow: its process id and the file name of its executable, from the flow's
// audit token.

#include "com_tarnwick_macos_agent_filter/filter/FilterFlow.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw {

struct ProcessDetails {
    std::optional<std::int32_t> pid;
    std::optional<std::string> name;
};

class ProcessDetailsHelpers {
public:
    /// The pid and name of the flow's process; each may be absent. Every failure is logged once.
    static ProcessDetails processDetails(const FilterFlow& flow);

    /// The pid of a 32-byte token; "Agent: Invalid audit token" for any other length.
    static std::optional<std::int32_t> pidFromAuditToken(const std::vector<std::uint8_t>& token);

    /// The last path component of the process's executable; "Agent: Could not get process name" when its
    /// path cannot be read.
    static std::optional<std::string> processName(std::int32_t pid);
};

} // namespace tw
