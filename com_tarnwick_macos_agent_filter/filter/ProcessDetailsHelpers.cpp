#include "com_tarnwick_macos_agent_filter/filter/ProcessDetailsHelpers.h"

#include "com_tarnwick_macos_agent_filter/filter/AddressText.h"
#include "platform/oslog/OSLog.h"
#include "platform/process/AuditToken.h"

#include <string_view>

namespace tw {

ProcessDetails ProcessDetailsHelpers::processDetails(const platform::FilterSocketFlow& flow) {
    std::optional<std::vector<std::uint8_t>> token;
    if (flow.localEndpoint && flow.remoteEndpoint) {
        const auto localPort = addresstext::decimal(flow.localEndpoint->port);
        const auto remotePort = addresstext::decimal(flow.remoteEndpoint->port);
        if (localPort && remotePort && *localPort >= 0 && *localPort <= 65535 && *remotePort >= 0 &&
            *remotePort <= 65535) {
            token = m_tokens.tokenFor(
                platform::FlowAddresses{flow.localEndpoint->hostname, static_cast<std::uint16_t>(*localPort),
                                        flow.remoteEndpoint->hostname, static_cast<std::uint16_t>(*remotePort)});
        }
    }
    return processDetails(token);
}

ProcessDetails
ProcessDetailsHelpers::processDetails(const std::optional<std::vector<std::uint8_t>>& sourceAppAuditToken) {
    if (!sourceAppAuditToken) {
        oslog::defaultLog().notice("Agent: No audit token");
        return {};
    }
    const auto pid = pidFromAuditToken(*sourceAppAuditToken);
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
