#pragma once

// Keeps two facts about the network current: whether it is usable and over which kind of interface.
// The rules download, the cloud requests and the device report go ahead only while isConnected().
//
// Monitoring starts when the object is made and stops when it is destroyed. The facts are written on the
// monitor's thread and may be read from any thread.

#include "platform/netlink/NetworkPath.h"
#include "platform/netlink/PathMonitor.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tw {

class NetworkManager {
public:
    using InterfaceType = platform::InterfaceType;

    /// Starts monitoring the network namespace of the calling thread.
    NetworkManager();
    explicit NetworkManager(platform::PathMonitor::Options options);
    ~NetworkManager();

    NetworkManager(const NetworkManager&) = delete;
    NetworkManager& operator=(const NetworkManager&) = delete;

    /// The process's monitor, made on first use and kept for the life of the process.
    static NetworkManager& shared();

    /// False until the first path update; then whether the path is satisfied.
    bool isConnected() const { return m_isConnected.load(); }
    /// The first of wifi, wiredEthernet and cellular that the path uses; none before the first update or
    /// when it uses none of the three.
    std::optional<InterfaceType> connectionType() const;

    /// Whether the first path update has come: until then isConnected() says false for want of knowledge.
    bool hasPath() const;
    /// Runs `callback` once the first path update has come, right after isConnected() took it in: on the
    /// monitor's thread, or at once on the calling thread when it has already come. Callbacks still waiting
    /// when the manager goes are dropped.
    void whenPathKnown(std::function<void()> callback);

private:
    void pathUpdated(const platform::NetworkPath& path);

    std::atomic<bool> m_isConnected{false};
    std::atomic<int> m_connectionType{-1};
    mutable std::mutex m_firstPathMutex;
    bool m_hasPath = false;
    std::vector<std::function<void()>> m_firstPathCallbacks;
    std::unique_ptr<platform::PathMonitor> m_monitor;
};

} // namespace tw
