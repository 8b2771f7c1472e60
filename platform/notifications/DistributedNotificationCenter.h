#pragma once

// Notifications between the user's programs (the desktop app tells the tray helper about the filter): a signal on
// the user's session bus, which every program of the session can observe.
//
//   object    /com/tarnwick/macos/agent/DistributedNotificationCenter
//   interface com.tarnwick.macos.agent.DistributedNotificationCenter
//   signal    Notification(s name, b hasObject, s object)
//
// Nothing is queued for observers that are not there yet: a notification nobody observes is lost. When the session
// bus goes away the loss is logged and the center connects again at its next post or addObserver.

#include "platform/xpc/WorkQueue.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace sdbus {
class IConnection;
class IObject;
} // namespace sdbus

namespace tw::platform {

class DistributedNotificationCenter {
public:
    using Observer = std::function<void(const std::string& name, const std::optional<std::string>& object)>;

    /// A center on the session bus at `address`, or on the session bus of the environment
    /// (DBUS_SESSION_BUS_ADDRESS) when none is given. It connects on first use.
    explicit DistributedNotificationCenter(std::optional<std::string> address = std::nullopt);
    ~DistributedNotificationCenter();
    DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
    DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

    /// The program's center on its session bus.
    static DistributedNotificationCenter& defaultCenter();

    /// Sends a notification at once, from the center's own thread (the caller never waits on the bus); a failure
    /// (no session bus) is logged.
    void post(const std::string& name, const std::optional<std::string>& object);
    /// Waits until what was posted so far has been sent (tests, and before the program quits).
    void flush();

    /// Calls `observer` (on the center's bus thread) for every notification named `name`. A token for removal,
    /// or nothing when the session bus cannot be reached (the reason in `whyNot`).
    std::optional<int> addObserver(const std::string& name, Observer observer, std::string* whyNot = nullptr);
    void removeObserver(int token);

private:
    std::optional<std::string> connect(); // with m_mutex held
    void disconnect();                    // with m_mutex held, or from the destructor
    void run(sdbus::IConnection& connection);
    std::optional<std::string> send(const std::string& name, const std::optional<std::string>& object);
    void deliver(const std::string& name, const std::optional<std::string>& object);

    const std::optional<std::string> m_address;
    std::mutex m_mutex;
    std::unique_ptr<sdbus::IConnection> m_connection;
    std::unique_ptr<sdbus::IObject> m_object;
    std::shared_ptr<void> m_match;
    std::thread m_loop;
    std::atomic<bool> m_lost = false; // the loop ended with the connection broken
    std::mutex m_observerMutex;
    std::map<int, std::pair<std::string, Observer>> m_observers;
    int m_nextToken = 1;
    std::unique_ptr<WorkQueue> m_sender;
};

} // namespace tw::platform
