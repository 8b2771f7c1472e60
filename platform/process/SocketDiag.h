#pragma once

// Finds the local TCP socket of a flow by its addresses, through the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG), and tells its inode and owner uid. The netlink socket belongs to the network
// namespace in which the SocketDiag was made.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tw::platform {

struct FlowAddresses {
    std::string localAddress; // IPv4 or IPv6 text
    std::uint16_t localPort = 0;
    std::string remoteAddress;
    std::uint16_t remotePort = 0;
};

struct SocketOwner {
    std::uint64_t inode = 0;
    std::uint32_t uid = 0;
};

class SocketDiag {
public:
    SocketDiag();
    ~SocketDiag();
    SocketDiag(const SocketDiag&) = delete;
    SocketDiag& operator=(const SocketDiag&) = delete;

    /// False when the netlink socket could not be opened.
    bool isOpen() const { return m_fd >= 0; }

    /// The TCP socket with exactly these addresses (an IPv4 flow is also looked for among IPv6 sockets
    /// that carry it in mapped form). Nothing when there is none, or it has no inode (no process holds it).
    std::optional<SocketOwner> findTcpSocket(const FlowAddresses& flow) const;

private:
    std::optional<SocketOwner> query(int family, const std::uint8_t* local, const std::uint8_t* remote,
                                     std::uint16_t localPort, std::uint16_t remotePort) const;

    int m_fd = -1;
    // One request and its answer at a time on the netlink socket.
    mutable std::mutex m_mutex;
    mutable std::uint32_t m_sequence = 0;
};

} // namespace tw::platform
