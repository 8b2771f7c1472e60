#pragma once

// Which process opened a connection, as the kernel saw it at connect time: a small BPF program attached at
// the root of the cgroup-v2 hierarchy records, when each TCP socket sends its SYN, the socket's network
// namespace, addresses and ports with the connecting process's id, start time and exec count. The daemon
// reads the record by the addresses of the SYN it holds: one map lookup, no /proc search.
//
// Needs root, a kernel with BPF type information and cgroup v2; open() says why not otherwise, and callers
// fall back to socket diagnostics and /proc. Connections made before the program was attached have no
// record. The program goes when the map object (and so the process) goes.
//
// Process ids are those of the pid namespace that our /proc shows (a daemon in a container names processes
// as its /proc does); a connection from a process that this namespace does not hold directly, one of an
// outer or a nested namespace, has no usable record, and callers fall back for it too.

#include "platform/process/SocketDiag.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tw::platform {

/// The process that opened a connection, as recorded at connect time.
struct FlowOwner {
    int pid = 0;
    std::uint32_t uid = 0;
    /// When the process started, in nanoseconds after boot (the clock of /proc/PID/stat's start time).
    std::uint64_t startBootNs = 0;
    /// How many times the connecting task had replaced its program (exec); a later exec changes it.
    std::uint64_t execId = 0;
};

/// Where the cgroup-v2 hierarchy is mounted, from a mountinfo file; nothing when it is not mounted.
std::optional<std::filesystem::path> cgroup2Mount(const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

class FlowOwnerMap {
public:
    /// Loads and attaches the program for the calling thread's network namespace. The map, or why it cannot
    /// be had here (no BPF in this build, not root, no cgroup v2, the kernel refused it).
    static std::unique_ptr<FlowOwnerMap> open(std::string* whyNot);

    ~FlowOwnerMap();
    FlowOwnerMap(const FlowOwnerMap&) = delete;
    FlowOwnerMap& operator=(const FlowOwnerMap&) = delete;

    /// The process that opened the connection with these addresses in our namespace; nothing when none was
    /// recorded, the process is not in our /proc's pid namespace, or the addresses are not numeric.
    std::optional<FlowOwner> lookup(const FlowAddresses& flow) const;

private:
    struct State;
    explicit FlowOwnerMap(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace tw::platform
