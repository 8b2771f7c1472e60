#include "platform/netext/QueueHolder.h"

#include <linux/netlink.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>

namespace tw::platform {

namespace {

namespace fs = std::filesystem;

/// Reads /proc/thread-self/net/<name>: the namespace of this thread, which may have entered another than the
/// process's.
std::ifstream netFile(const char* name) {
    std::ifstream in(std::string("/proc/thread-self/net/") + name);
    if (!in) in.open(std::string("/proc/net/") + name);
    return in;
}

/// The inode of the netfilter netlink socket with this port, from the kernel's list of netlink sockets.
std::optional<unsigned long> netlinkSocketInode(std::uint32_t portId) {
    std::ifstream in = netFile("netlink");
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        // sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode
        std::istringstream fields(line);
        std::string sk, groups;
        int protocol = -1;
        long long port = 0;
        unsigned long rmem = 0, wmem = 0, dump = 0, locks = 0, drops = 0, inode = 0;
        if (!(fields >> sk >> protocol >> port >> groups >> rmem >> wmem >> dump >> locks >> drops >> inode)) continue;
        if (protocol == NETLINK_NETFILTER && static_cast<std::uint32_t>(port) == portId && inode != 0) return inode;
    }
    return std::nullopt;
}

bool holdsSocket(const fs::path& process, const std::string& link) {
    std::error_code ec;
    for (fs::directory_iterator it(process / "fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code readEc;
        if (fs::read_symlink(it->path(), readEc).native() == link && !readEc) return true;
    }
    return false;
}

std::optional<pid_t> pidOf(const std::string& name) {
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

/// The process with an open descriptor of the socket; the process whose id is the port first, as it
/// usually is.
std::optional<pid_t> socketOwner(unsigned long inode, std::uint32_t portId) {
    const std::string link = "socket:[" + std::to_string(inode) + "]";
    const fs::path proc = "/proc";
    if (portId > 0 && portId <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()) &&
        holdsSocket(proc / std::to_string(portId), link)) {
        return static_cast<pid_t>(portId);
    }
    std::error_code ec;
    for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = pidOf(it->path().filename().string());
        if (pid && holdsSocket(it->path(), link)) return pid;
    }
    return std::nullopt;
}

} // namespace

std::optional<QueueHolder> netfilterQueueHolder(std::uint16_t queueNumber) {
    std::ifstream in = netFile("netfilter/nfnetlink_queue");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        unsigned long queue = 0, port = 0;
        if (!(fields >> queue >> port) || queue != queueNumber) continue;
        QueueHolder holder;
        holder.portId = static_cast<std::uint32_t>(port);
        if (const auto inode = netlinkSocketInode(holder.portId)) holder.processId = socketOwner(*inode, holder.portId);
        return holder;
    }
    return std::nullopt;
}

} // namespace tw::platform
