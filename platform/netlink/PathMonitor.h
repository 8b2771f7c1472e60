#pragma once

// Watches the network path over rtnetlink: an initial dump of links, addresses and routes, then the
// kernel's link, address and route events. The path is satisfied while a default route leads through an
// interface that is up, has carrier, is not loopback and holds an address of the route's family.
//
// The socket is opened in the network namespace of the thread that calls start(); the monitor's own
// thread follows the events and calls the update handler on that thread: once when the initial dump is
// complete, and then whenever the path changes. Events lost to a full socket buffer are recovered by a
// fresh dump.

#include "platform/netlink/NetworkPath.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tw::platform {

class PathMonitor {
public:
    using UpdateHandler = std::function<void(const NetworkPath&)>;

    struct Options {
        /// Where interface kinds are read (see classifyInterface).
        std::filesystem::path sysClassNet = "/sys/class/net";
    };

    PathMonitor();
    explicit PathMonitor(Options options);
    /// Cancels and waits for the monitor's thread.
    ~PathMonitor();

    PathMonitor(const PathMonitor&) = delete;
    PathMonitor& operator=(const PathMonitor&) = delete;

    /// Set before start(). The handler runs on the monitor's thread and must not destroy the monitor.
    void setUpdateHandler(UpdateHandler handler);

    /// Opens the netlink socket and starts the thread. False (with the reason in the log) when the socket
    /// cannot be opened or the monitor was already started.
    bool start();

    /// Stops the thread and waits for it. Safe to call more than once; from the handler it only asks the
    /// thread to stop.
    void cancel();

    /// The last path computed (unsatisfied until the initial dump is done).
    NetworkPath currentPath() const;
    /// Whether the initial dump is complete.
    bool hasPath() const { return m_hasPath.load(); }

private:
    struct State;

    void run();

    Options m_options;
    UpdateHandler m_handler;
    std::unique_ptr<State> m_state;
    std::thread m_thread;
    int m_stopFd = -1;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_hasPath{false};
    mutable std::mutex m_pathMutex;
    NetworkPath m_path;
};

} // namespace tw::platform
