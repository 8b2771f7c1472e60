/*
 * Asks the kernel over a netlink socket which inode and uid belong to the TCP socket with given
 * addresses and ports. findTcpSocket parses the address texts and picks the family, then query
 * sends one request and reads until its answer comes or the wait ends. All lookups of an object
 * share its descriptor and sequence counter, so query runs under a lock and concurrent lookups
 * take turns. A failure at any step gives an empty result.
 */
#include "platform/process/SocketDiag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace tw::platform {

SocketDiag::SocketDiag() {
    // On failure m_fd stays negative, which findTcpSocket and the destructor both test before
    // using it.
    m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (m_fd >= 0) {
        // A lookup must never hold a flow for long.
        timeval timeout{0, 200 * 1000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
}

SocketDiag::~SocketDiag() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::optional<SocketOwner> SocketDiag::findTcpSocket(const FlowAddresses& flow) const {
    if (m_fd < 0) {
        return std::nullopt;
    }
    in_addr local4{};
    in_addr remote4{};
    // Both ends must be of one family: a flow with one IPv4 and one IPv6 address fails both parses
    // and gets no owner.
    if (inet_pton(AF_INET, flow.localAddress.c_str(), &local4) == 1 &&
        inet_pton(AF_INET, flow.remoteAddress.c_str(), &remote4) == 1) {
        // Any empty result leads on to the mapped query, a timeout included, so one IPv4 flow can
        // wait through two timeouts.
        if (auto owner = query(AF_INET, reinterpret_cast<const std::uint8_t*>(&local4),
                               reinterpret_cast<const std::uint8_t*>(&remote4), flow.localPort, flow.remotePort)) {
            return owner;
        }
        // A dual-stack socket carries IPv4 peers as ::ffff:a.b.c.d.
        std::uint8_t local6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        std::uint8_t remote6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        std::memcpy(local6 + 12, &local4, 4);
        std::memcpy(remote6 + 12, &remote4, 4);
        return query(AF_INET6, local6, remote6, flow.localPort, flow.remotePort);
    }
    in6_addr local6{};
    in6_addr remote6{};
    if (inet_pton(AF_INET6, flow.localAddress.c_str(), &local6) == 1 &&
        inet_pton(AF_INET6, flow.remoteAddress.c_str(), &remote6) == 1) {
        return query(AF_INET6, reinterpret_cast<const std::uint8_t*>(&local6),
                     reinterpret_cast<const std::uint8_t*>(&remote6), flow.localPort, flow.remotePort);
    }
    return std::nullopt;
}

std::optional<SocketOwner> SocketDiag::query(int family, const std::uint8_t* local, const std::uint8_t* remote,
                                             std::uint16_t localPort, std::uint16_t remotePort) const {
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    // Held until the answer is read: another thread receiving on the same descriptor could
    // otherwise take this reply and drop it as not its own.
    std::lock_guard lock(m_mutex);
    // If request 7 timed out, request 8 may receive its answer first and tells it apart by this
    // number.
    const std::uint32_t sequence = ++m_sequence;
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST; // one exact socket, no dump
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_family = static_cast<std::uint8_t>(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    // Ports arrive in host order and are swapped here; the addresses are already in network order
    // from inet_pton.
    request.body.id.idiag_sport = htons(localPort);
    request.body.id.idiag_dport = htons(remotePort);
    // For IPv4 the caller's buffer holds just 4 bytes, and the other 12 of the field stay zero
    // from the initialiser.
    const std::size_t length = family == AF_INET ? 4 : 16;
    std::memcpy(request.body.id.idiag_src, local, length);
    std::memcpy(request.body.id.idiag_dst, remote, length);
    // This value tells the kernel to match by addresses and ports alone; a zero cookie would be
    // compared with the socket's own.
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(m_fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[8192];
    while (true) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        // The receive timeout also ends here, as an error other than EINTR.
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        auto remaining = static_cast<unsigned int>(n);
        for (auto* msg = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(msg, remaining);
             msg = NLMSG_NEXT(msg, remaining)) {
            if (msg->nlmsg_seq != sequence) {
                continue; // the late answer of a request that timed out
            }
            // The kernel reports a socket it cannot find as an error message, so this is the usual
            // way out when nothing matches.
            if (msg->nlmsg_type == NLMSG_ERROR || msg->nlmsg_type == NLMSG_DONE) {
                return std::nullopt;
            }
            if (msg->nlmsg_type != SOCK_DIAG_BY_FAMILY || msg->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(msg));
            // Without an inode, as for a connection in TIME_WAIT, nothing ties the socket to a
            // process's open files.
            if (diag->idiag_inode == 0) {
                return std::nullopt;
            }
            return SocketOwner{diag->idiag_inode, diag->idiag_uid};
        }
    }
}

} // namespace tw::platform
