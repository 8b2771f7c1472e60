#pragma once

// Small TCP peers for network tests: a server that counts the connections it accepts, and a client that
// reports how one connection attempt ended.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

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
};

/// One connection attempt from the calling thread's namespace (or `netns`), with an optional SO_MARK.
ConnectResult connectOnce(const std::string& address, std::uint16_t port, std::chrono::milliseconds timeout,
                          std::uint32_t mark = 0, const std::string& netns = {});

const char* outcomeName(ConnectOutcome o);

} // namespace tw::testing
