/*
 * Makes TCP listeners and connection attempts for network tests. A TcpServer accepts on a thread
 * of its own until an eventfd stops it, and its owner reads the atomic count; connectOnce drives
 * one non-blocking connect to its outcome. PeerServers joins the two: it starts a server on each
 * peer address, connects to each once from the client side and waits until that connection is
 * counted. settleConnects sees a batch of already connecting sockets to their end.
 */
#include "tests/support/TcpProbe.h"

#include "tests/support/NetnsPair.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tw::testing {

namespace {

bool fillAddress(const std::string& address, std::uint16_t port, sockaddr_storage& ss, socklen_t& len) {
    ss = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof(sockaddr_in);
        return true;
    }
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

} // namespace

// An early return leaves m_fd at -1 and starts no thread: ok() is then false and the destructor
// has nothing to join.
TcpServer::TcpServer(const std::string& address, std::uint16_t port, const std::string& netns) {
    std::unique_ptr<EnterNetns> enter;
    if (!netns.empty()) {
        enter = std::make_unique<EnterNetns>(netns);
        if (!enter->ok()) return;
    }
    sockaddr_storage ss;
    socklen_t len;
    if (!fillAddress(address, port, ss, len)) return;
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int one = 1;
    // Lets a new server bind the port while connections that an earlier one closed are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The address may have been added a moment ago.
    setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 4096) != 0) {
        close(fd);
        return;
    }
    // Both descriptors are set before the thread starts, because its loop reads them without a
    // lock.
    m_fd = fd;
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this] {
        while (true) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents) break;
            if (fds[0].revents & POLLIN) {
                int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    m_accepted++;
                    close(c);
                }
            }
        }
    });
}

TcpServer::~TcpServer() {
    if (m_thread.joinable()) {
        // The write wakes a poll that has no timeout. The join comes before the closes, so the
        // thread cannot poll a closed or reused descriptor.
        std::uint64_t one = 1;
        [[maybe_unused]] auto w = write(m_stopFd, &one, sizeof one);
        m_thread.join();
    }
    if (m_fd >= 0) close(m_fd);
    if (m_stopFd >= 0) close(m_stopFd);
}

ConnectResult connectOnce(const std::string& address, std::uint16_t port, std::chrono::milliseconds timeout,
                          std::uint32_t mark, const std::string& netns) {
    ConnectResult result;
    auto start = std::chrono::steady_clock::now();
    sockaddr_storage ss;
    socklen_t len;
    if (!fillAddress(address, port, ss, len)) return result;
    int fd;
    {
        std::unique_ptr<EnterNetns> enter;
        if (!netns.empty()) enter = std::make_unique<EnterNetns>(netns);
        // A socket stays in the network namespace it was created in, so only its creation needs
        // `netns`; the connect below goes out from there.
        fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) return result;
    if (mark) setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, static_cast<int>(timeout.count()));
        // The caller's timeout is reported as ETIMEDOUT, as the kernel's own would be. Otherwise
        // SO_ERROR tells how the attempt ended, 0 when connected.
        if (n == 0) {
            err = ETIMEDOUT;
        } else {
            socklen_t l = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
        }
    }
    tcp_info info{};
    socklen_t infoLength = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0) result.retransmits = info.tcpi_total_retrans;
    close(fd);
    result.error = err;
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    result.outcome = err == 0                ? ConnectOutcome::connected
                     : err == ECONNREFUSED   ? ConnectOutcome::refused
                     : err == ETIMEDOUT      ? ConnectOutcome::timedOut
                                             : ConnectOutcome::failed;
    return result;
}

std::uint16_t closedLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one, which getsockname then reads back.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

PeerServers::PeerServers(NetnsPair& pair, const std::vector<std::string>& addresses, std::uint16_t port) {
    for (const auto& a : addresses) {
        if (!pair.addPeerAddress(a)) {
            m_error = "cannot add " + a + " to the peer";
            return;
        }
        auto server = std::make_unique<TcpServer>(a, port, pair.peer());
        if (!server->ok()) {
            m_error = "no server on " + a;
            return;
        }
        m_servers[a] = std::move(server);
    }
    for (const auto& a : addresses)
        connectOnce(a, port, std::chrono::seconds(3), 0, pair.client());
    // The servers count on threads of their own.
    for (auto& [a, server] : m_servers) {
        // A connect can succeed before the server's thread has counted it. Waits at most 3000 x 10
        // ms, about 30 s, for each server.
        for (int i = 0; i < 3000 && server->accepted() < 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

PeerServers::~PeerServers() = default;

int PeerServers::acceptedAfterWarmUp(const std::string& address) const {
    auto it = m_servers.find(address);
    // Takes off the connection made by the constructor: 4 accepted gives 3. An address without a
    // server gives -1.
    return it == m_servers.end() ? -1 : it->second->accepted() - 1;
}

void settleConnects(std::span<pollfd> fds, std::chrono::steady_clock::time_point deadline, ConnectTally& tally) {
    std::size_t open = fds.size();
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        // Waits in slices of 100 ms, so the deadline is checked again even when no socket changes.
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (auto& p : fds) {
            if (p.fd < 0 || !p.revents) continue;
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            // Any socket error counts as refused here, not ECONNREFUSED alone.
            ++(err == 0 ? tally.connected : tally.refused);
            close(p.fd);
            // poll skips negative descriptors, so the same array serves the next round and the
            // loop below finds just the sockets still open.
            p.fd = -1;
            --open;
        }
    }
    for (auto& p : fds) {
        if (p.fd >= 0) {
            close(p.fd);
            p.fd = -1;
            ++tally.unfinished;
        }
    }
}

const char* outcomeName(ConnectOutcome o) {
    switch (o) {
    case ConnectOutcome::connected: return "connected";
    case ConnectOutcome::refused: return "refused";
    case ConnectOutcome::timedOut: return "timed out";
    case ConnectOutcome::failed: return "failed";
    }
    return "?";
}

} // namespace tw::testing
