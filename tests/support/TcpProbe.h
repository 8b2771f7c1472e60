#pragma once

// Small TCP peers for network tests: a server that counts the connections it accepts, a client that reports
// how one connection attempt ended, and servers on hosts of the peer side of a NetnsPair.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <poll.h>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tw::testing {

/// Listens on address:port (in the calling thread's namespace, or in `netns` when given) and accepts and
/// closes connections on a thread of its own, counting them.
class TcpServer {
public:
    TcpServer(const std::string& address, std::uint16_t port, const std::string& netns = {});
    ~TcpServer();
    bool ok() const { return m_fd >= 0; }
    int accepted() const { return m_accepted.load(); }

private:
    int m_fd = -1;
    int m_stopFd = -1;
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

enum class ConnectOutcome { connected, refused, timedOut, failed };

struct ConnectResult {
    ConnectOutcome outcome = ConnectOutcome::failed;
    int error = 0;
    std::chrono::milliseconds elapsed{0};
    /// SYNs the kernel sent again before the attempt ended: 0 when the first SYN was answered (accepted or reset).
    unsigned retransmits = 0;
};

/// One connection attempt from the calling thread's namespace (or `netns`), with an optional SO_MARK.
ConnectResult connectOnce(const std::string& address, std::uint16_t port, std::chrono::milliseconds timeout,
                          std::uint32_t mark = 0, const std::string& netns = {});

const char* outcomeName(ConnectOutcome o);

/// How a batch of non-blocking connection attempts ended.
struct ConnectTally {
    long connected = 0;
    long refused = 0;
    long unfinished = 0;
};

/// Waits until every attempt in `fds` (sockets after a non-blocking connect, events POLLOUT) has ended or the
/// deadline has passed, adds each outcome to `tally` and closes every socket. Allocates nothing, so a forked
/// child may call it.
void settleConnects(std::span<pollfd> fds, std::chrono::steady_clock::time_point deadline,
                    ConnectTally& tally);

/// A TCP port on 127.0.0.1 where nothing listens (one the kernel just handed out and took back).
std::uint16_t closedLoopbackPort();

class NetnsPair;

/// Hosts on the peer side of a NetnsPair, each with a TcpServer on one port. Each is connected to once from
/// the client namespace before the test begins: neighbour discovery on a fresh link can cost the very first
/// SYN a retry, and a test that measures or counts starts after that.
class PeerServers {
public:
    /// Adds each address to the peer and starts its server, then makes the first connections. Check error().
    PeerServers(NetnsPair& pair, const std::vector<std::string>& addresses, std::uint16_t port);
    ~PeerServers();
    PeerServers(const PeerServers&) = delete;
    PeerServers& operator=(const PeerServers&) = delete;

    /// What went wrong, or empty.
    const std::string& error() const { return m_error; }
    /// Connections the server at `address` accepted after the first one.
    int acceptedAfterWarmUp(const std::string& address) const;

private:
    std::map<std::string, std::unique_ptr<TcpServer>> m_servers;
    std::string m_error;
};

} // namespace tw::testing
