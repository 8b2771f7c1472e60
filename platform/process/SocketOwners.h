#pragma once

// Which process holds a socket: a cache from socket inode to (pid, fd) over /proc/PID/fd, refreshed on a
// miss. A refresh looks first at the processes that held sockets before (a program that connected once
// tends to connect again), then at the other processes of the socket's owner, then at everything else,
// and stops as soon as the socket is found. A cached answer is checked with one readlink before it is
// used, so a closed socket whose inode number comes back is never pinned on the wrong process.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tw::platform {

class SocketOwners {
public:
    /// `procRoot` is "/proc" except in tests.
    explicit SocketOwners(std::string procRoot = "/proc", std::size_t maxEntries = 1 << 16);

    /// The process holding the socket of that inode, whose owner uid is `uid`.
    std::optional<int> pidOfSocket(std::uint64_t inode, std::uint32_t uid);

private:
    struct Holder {
        int pid;
        int fd;
    };
    bool holds(const Holder& h, std::uint64_t inode) const;
    /// Reads the sockets of one process into the cache; true when `inode` was among them.
    bool scan(int pid, std::uint64_t inode);
    std::vector<int> allPids() const;

    std::string m_procRoot;
    std::size_t m_maxEntries;
    std::mutex m_mutex;
    std::unordered_map<std::uint64_t, Holder> m_holders;
};

} // namespace tw::platform
