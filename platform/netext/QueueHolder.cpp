#include "platform/netext/QueueHolder.h"

#include "platform/process/SocketOwners.h"

#include <linux/netlink.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tw::platform {

namespace {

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
        if (const auto inode = netlinkSocketInode(holder.portId)) {
            // Looked for among this user's processes first: the holder is usually a daemon of the same user.
            if (const auto pid = SocketOwners().pidOfSocket(*inode, geteuid())) holder.processId = *pid;
        }
        return holder;
    }
    return std::nullopt;
}

} // namespace tw::platform
