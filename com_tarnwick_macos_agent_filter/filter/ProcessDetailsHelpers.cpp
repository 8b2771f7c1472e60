#include "com_tarnwick_macos_agent_filter/filter/ProcessDetailsHelpers.h"

#include "platform/oslog/OSLog.h"
#include "platform/process/AuditToken.h"

#include <string_view>

namespace tw {

ProcessDetails ProcessDetailsHelpers::processDetails(const FilterFlow& flow) {
    if (!flow.sourceAppAuditToken) {
        oslog::defaultLog().notice("Agent: No audit token");
        return {};
    }
    const auto pid = pidFromAuditToken(*flow.sourceAppAuditToken);
    if (!pid) {
        oslog::defaultLog().notice("Agent: Could not get PID");
        return {};
    }
    return ProcessDetails{pid, processName(*pid)};
}

std::optional<std::int32_t> ProcessDetailsHelpers::pidFromAuditToken(const std::vector<std::uint8_t>& token) {
    if (token.size() != sizeof(platform::AuditToken)) {
        oslog::defaultLog().notice("Agent: Invalid audit token");
        return std::nullopt;
    }
    const auto decoded = platform::AuditToken::fromBytes(token);
    if (!decoded) {
        return std::nullopt;
    }
    const auto pid = platform::auditTokenToPid(*decoded);
    if (!pid) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*pid);
}

std::optional<std::string> ProcessDetailsHelpers::processName(std::int32_t pid) {
    char buffer[1024];
    const int length = platform::procPidPath(pid, buffer, sizeof(buffer));
    if (length < 1) {
        oslog::defaultLog().notice("Agent: Could not get process name");
        return std::nullopt;
    }
    const std::string_view path(buffer, static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

} // namespace tw
