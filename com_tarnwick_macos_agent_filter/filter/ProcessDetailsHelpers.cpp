/*
 * Finds the process behind a flow, as a pid and the file name of its executable, by two routes.
 * The flow route parses both ports, asks `m_tokens` for the process and uses the path that came
 * with the token. The token route checks the token's length, decodes it, takes the pid and asks
 * the system for that pid's path. Both leave absent what they cannot find and log a notice.
 */
#include "com_tarnwick_macos_agent_filter/filter/ProcessDetailsHelpers.h"

#include "com_tarnwick_macos_agent_filter/filter/AddressText.h"
#include "platform/oslog/OSLog.h"
#include "platform/process/AuditToken.h"

#include <string_view>

namespace tw {

namespace {

// "/usr/bin/curl" gives "curl"; a path without a slash comes back whole, and one ending in a slash
// gives an empty string.
std::string lastPathComponent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

} // namespace

ProcessDetails ProcessDetailsHelpers::processDetails(const platform::FilterSocketFlow& flow) {
    std::optional<platform::FlowProcess> found;
    if (flow.localEndpoint && flow.remoteEndpoint) {
        const auto localPort = addresstext::decimal(flow.localEndpoint->port);
        const auto remotePort = addresstext::decimal(flow.remoteEndpoint->port);
        // The range test must come before the casts: 65536 would wrap to port 0 and ask for
        // another flow. A missing endpoint or unreadable port leaves `found` empty, reported below
        // as a missing token.
        if (localPort && remotePort && *localPort >= 0 && *localPort <= 65535 && *remotePort >= 0 &&
            *remotePort <= 65535) {
            found = m_tokens.processFor(
                platform::FlowAddresses{flow.localEndpoint->hostname, static_cast<std::uint16_t>(*localPort),
                                        flow.remoteEndpoint->hostname, static_cast<std::uint16_t>(*remotePort)});
        }
    }
    // The token was made just now from the process's own record: its pid is current, and the path was read
    // with it, so /proc is not asked a second time.
    if (!found) {
        oslog::defaultLog().notice("Agent: No audit token");
        return {};
    }
    if (found->token.pid <= 0) {
        oslog::defaultLog().notice("Agent: Could not get PID");
        return {};
    }
    // A missing path costs only the name; the pid is still returned.
    if (!found->path) {
        oslog::defaultLog().notice("Agent: Could not get process name");
        return ProcessDetails{found->token.pid, std::nullopt};
    }
    return ProcessDetails{found->token.pid, lastPathComponent(*found->path)};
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
    // Not logged here: processDetails logs the missing pid.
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
    // Zero and negative lengths must stop here, since the cast below would turn -1 into a huge
    // view length.
    if (length < 1) {
        oslog::defaultLog().notice("Agent: Could not get process name");
        return std::nullopt;
    }
    return lastPathComponent(std::string_view(buffer, static_cast<std::size_t>(length)));
}

} // namespace tw
