#pragma once

// The audit token of the process that opened a flow, made from the flow's addresses. Two ways find it:
// the record the kernel made at connect time (FlowOwnerMap, when the daemon could attach its BPF program),
// and otherwise the socket through socket diagnostics and its holder through the socket owners cache. The
// network-extension layer asks for it when it hands a new flow to the filter.

#include "platform/process/AuditToken.h"
#include "platform/process/FlowOwnerMap.h"
#include "platform/process/SocketDiag.h"
#include "platform/process/SocketOwners.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace tw::platform {

/// A flow's process: its token, and its executable's path when that could be read.
struct FlowProcess {
    AuditToken token;
    std::optional<std::string> path;
};

class SourceAppAuditToken {
public:
    SourceAppAuditToken() = default;

    /// Flows are looked up in `owners` first from now on (none: socket diagnostics and /proc only). Call
    /// before flows are looked up.
    void setFlowOwners(std::shared_ptr<const FlowOwnerMap> owners);
    bool usesFlowOwners() const { return m_flowOwners != nullptr; }

    /// The token of the flow's process: nothing when no local socket has these addresses; a token with pid
    /// 0 when the socket is found but no process holds it any more.
    std::optional<std::vector<std::uint8_t>> tokenFor(const FlowAddresses& flow);

    /// The token and the executable's path of the flow's process, each read once. Nothing as tokenFor;
    /// no path when the process is gone (or its id now belongs to a later process).
    std::optional<FlowProcess> processFor(const FlowAddresses& flow);

    /// How many flows the connect-time record answered, and how many fell back to socket diagnostics.
    std::uint64_t flowOwnerHits() const { return m_hits; }
    std::uint64_t fallbacks() const { return m_fallbacks; }

private:
    std::optional<FlowProcess> fromFlowOwner(const FlowOwner& owner);
    std::optional<FlowProcess> fromSocket(const FlowAddresses& flow);

    struct PathKey {
        int pid;
        std::uint64_t start;
        std::uint64_t execId;
        bool operator==(const PathKey&) const = default;
    };
    struct PathKeyHash {
        std::size_t operator()(const PathKey& k) const {
            return std::hash<std::uint64_t>()(k.start * 1000003u ^ static_cast<std::uint64_t>(k.pid) ^ k.execId << 40);
        }
    };
    static constexpr std::size_t kMaxPaths = 4096;

    SocketDiag m_diag;
    SocketOwners m_owners;
    std::shared_ptr<const FlowOwnerMap> m_flowOwners;
    /// Executable paths by process (id, start time, exec count): a process keeps its path until it execs.
    std::shared_mutex m_pathsMutex;
    std::unordered_map<PathKey, std::string, PathKeyHash> m_paths;
    std::atomic<std::uint64_t> m_hits{0}, m_fallbacks{0};
};

} // namespace tw::platform
