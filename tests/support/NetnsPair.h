#pragma once

// A throwaway pair of network namespaces joined by a veth pair, for tests and the demo:
//
//   client namespace                         peer namespace
//   veth 192.0.2.1/24, 2001:db8::1/64  <->   veth 192.0.2.2/24, 2001:db8::2/64
//   default routes via the peer              further "hosts" added with addPeerAddress
//
// Only documentation addresses are used. Everything is removed again by the destructor (and by remove()).

#include "tests/support/NetworkNamespace.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tw::testing {

class NetnsPair {
public:
    static constexpr const char* kClientV4 = "192.0.2.1";
    static constexpr const char* kPeerV4 = "192.0.2.2";
    static constexpr const char* kClientV6 = "2001:db8::1";
    static constexpr const char* kPeerV6 = "2001:db8::2";

    /// Why the pair cannot be made here; the same answer as networkNamespaceUnavailable(), which tests ask.
    static std::optional<std::string> unavailableReason() { return networkNamespaceUnavailable(); }

    /// Creates the pair; `tag` makes the names readable ("twc-<tag>-<pid>-<n>"). Check ok() afterwards.
    explicit NetnsPair(const std::string& tag = "t");
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }

    const std::string& client() const { return m_client.name(); }
    const std::string& peer() const { return m_peer.name(); }
    const std::string& clientInterface() const { return m_clientIf; }

    /// Gives the peer one more address (IPv4 /32 or IPv6 /128) that the client reaches through its route.
    bool addPeerAddress(const std::string& address);

    /// Runs a command inside a namespace and waits for it; returns its exit status and output.
    int run(const std::string& netns, const std::vector<std::string>& argv, std::string* output = nullptr) const;

    /// Starts a program inside a namespace in the background; stopped (SIGTERM, then SIGKILL) by the
    /// destructor unless stopped earlier with stopProcess. Its output goes to `logFile` when given.
    pid_t spawn(const std::string& netns, const std::vector<std::string>& argv, const std::string& logFile = {});
    /// Sends `signal` and waits (up to `waitMs`) for the process to end; returns its wait status, or -1.
    int stopProcess(pid_t pid, int signal = 15, int waitMs = 5000);

    void remove();

private:
    Netns m_client, m_peer;
    std::string m_clientIf, m_peerIf, m_error;
    std::vector<pid_t> m_children;
};

} // namespace tw::testing
