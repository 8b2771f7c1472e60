#pragma once

// Which process holds a socket: a cache from socket inode to (pid, fd) over /proc/PID/fd, refreshed on a
// miss. A refresh looks first at the processes that held sockets before (a program that connected once
// tends to connect again), then at the other processes of the socket's owner, then at everything else,
// and stops as soon as the socket is found. A cached answer is checked with one readlink before it is
// used, so a closed socket whose inode number comes back is never pinned on the wrong process.
//
// Reading a process's descriptors replaces what was cached for it, so the sockets it has closed since
// leave the cache then: a program that opens and closes connections all day does not fill it.
//
// A new socket usually takes the lowest free descriptor, which is where the process's last socket was
// before it closed it. So before any directory is read, the descriptor at which each known process last
// held a looked-up socket is tried (most recently seen process first): one readlink each, against a
// directory read of every descriptor.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tw::platform {

class SocketOwners {
public:
    /// `procRoot` is "/proc" except in tests.
    explicit SocketOwners(std::string procRoot = "/proc", std::size_t maxEntries = 1 << 16);

    /// The process holding the socket of that inode, whose owner uid is `uid`.
    std::optional<int> pidOfSocket(std::uint64_t inode, std::uint32_t uid);

    /// How many sockets, and how many processes, the cache holds (tests).
    std::size_t cachedSockets() const;
    std::size_t knownProcesses() const;

private:
    struct Holder {
        int pid;
        int fd;
    };
    /// What is known of a process that held sockets.
    struct Known {
        /// The socket inodes it held when its descriptors were last read.
        std::unordered_set<std::uint64_t> sockets;
        /// The descriptor, and the socket, last found for it.
        int lastFd = -1;
        std::uint64_t lastInode = 0;
        /// When a socket was last found for it (a counter).
        std::uint64_t lastFound = 0;
    };

    bool holds(const Holder& h, std::uint64_t inode) const;
    /// Reads the sockets of one process into the cache; true when `inode` was among them.
    bool scan(int pid, std::uint64_t inode);
    /// Forgets what the last reading of the process found.
    void forget(int pid);
    /// Records the answer and returns its pid.
    int found(std::uint64_t inode, const Holder& holder);
    bool processExists(int pid) const;
    std::vector<int> allPids() const;

    std::string m_procRoot;
    std::size_t m_maxEntries;

    mutable std::mutex m_mutex;
    std::unordered_map<std::uint64_t, Holder> m_holders;
    std::unordered_map<int, Known> m_known;
    std::uint64_t m_finds = 0;
};

} // namespace tw::platform
