#include "platform/process/SourceAppAuditToken.h"

#include "platform/oslog/OSLog.h"

#include <unistd.h>

#include <mutex>

namespace tw::platform {

namespace {

/// Nanoseconds per clock tick of /proc/PID/stat's start time.
std::uint64_t nanosecondsPerTick() {
    static const std::uint64_t value = [] {
        long ticks = ::sysconf(_SC_CLK_TCK);
        return static_cast<std::uint64_t>(1'000'000'000 / (ticks > 0 ? ticks : 100));
    }();
    return value;
}

std::optional<std::string> executablePath(int pid) {
    char buffer[1024];
    const int length = procPidPath(pid, buffer, sizeof(buffer));
    if (length < 1) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

} // namespace

void SourceAppAuditToken::setFlowOwners(std::shared_ptr<const FlowOwnerMap> owners) {
    m_flowOwners = std::move(owners);
}

std::optional<std::vector<std::uint8_t>> SourceAppAuditToken::tokenFor(const FlowAddresses& flow) {
    auto found = processFor(flow);
    if (!found) return std::nullopt;
    return found->token.bytes();
}

std::optional<FlowProcess> SourceAppAuditToken::processFor(const FlowAddresses& flow) {
    if (m_flowOwners) {
        if (auto owner = m_flowOwners->lookup(flow)) {
            m_hits++;
            oslog::defaultLog().debug("Agent: Process %{public}@ of the flow to %{public}@:%{public}@ found from the "
                                      "kernel's connect-time record (BPF)",
                                      owner->pid, flow.remoteAddress, flow.remotePort);
            return fromFlowOwner(*owner);
        }
    }
    // No record: the socket connected before the program was attached, or there is no program.
    m_fallbacks++;
    auto found = fromSocket(flow);
    oslog::defaultLog().debug("Agent: Process %{public}@ of the flow to %{public}@:%{public}@ found by socket "
                              "diagnostics and /proc",
                              found ? std::to_string(found->token.pid) : std::string("(none)"), flow.remoteAddress,
                              flow.remotePort);
    return found;
}

std::optional<FlowProcess> SourceAppAuditToken::fromFlowOwner(const FlowOwner& owner) {
    FlowProcess found;
    found.token.uid = owner.uid;
    found.token.pid = owner.pid;
    found.token.processStart = owner.startBootNs / nanosecondsPerTick();
    const PathKey key{owner.pid, found.token.processStart, owner.execId};
    {
        std::shared_lock lock(m_pathsMutex);
        if (auto it = m_paths.find(key); it != m_paths.end()) {
            found.path = it->second;
            return found;
        }
    }
    // The first flow of this process (or of its current program): its path, read while the id is still
    // the one that connected.
    if (processStartTime(owner.pid) != found.token.processStart) return found;
    found.path = executablePath(owner.pid);
    if (found.path) {
        std::unique_lock lock(m_pathsMutex);
        if (m_paths.size() >= kMaxPaths) m_paths.clear();
        m_paths.emplace(key, *found.path);
    }
    return found;
}

std::optional<FlowProcess> SourceAppAuditToken::fromSocket(const FlowAddresses& flow) {
    const auto socket = m_diag.findTcpSocket(flow);
    if (!socket) return std::nullopt;
    FlowProcess found;
    found.token.uid = socket->uid;
    found.token.socketInode = socket->inode;
    if (const auto pid = m_owners.pidOfSocket(socket->inode, socket->uid)) {
        found.token.pid = *pid;
        found.token.processStart = processStartTime(*pid).value_or(0);
        // The holder was found in /proc just now: its path is read without checking its start again.
        found.path = executablePath(*pid);
    }
    return found;
}

} // namespace tw::platform
