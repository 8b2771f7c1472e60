#pragma once

// Notifications shown to the user, through the desktop's notification server (org.freedesktop.Notifications on
// the session bus). Permission is granted when a notification server answers. A request is shown when its time
// trigger fires: the server's Notify is called then.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sdbus {
class IConnection;
}

namespace tw::platform {

struct NotificationRequest {
    std::string identifier;
    std::string title;
    std::string body;
    /// Shown this long after it was added (a non-repeating time trigger).
    std::chrono::milliseconds trigger{0};
};

class UserNotificationCenter {
public:
    /// Completion of requestAuthorization: granted, and an error when asking failed for another reason than there
    /// being no notification server.
    using AuthorizationCompletion = std::function<void(bool granted, std::optional<std::string> error)>;
    /// Completion of add: nothing when the request was scheduled, else why not.
    using AddCompletion = std::function<void(std::optional<std::string> error)>;

    /// A center on the session bus at `address`, or on the environment's session bus; notifications name the
    /// sending application `applicationName`.
    explicit UserNotificationCenter(std::optional<std::string> address = std::nullopt,
                                    std::string applicationName = "Tarnwick");
    /// Drops what has not fired yet.
    ~UserNotificationCenter();
    UserNotificationCenter(const UserNotificationCenter&) = delete;
    UserNotificationCenter& operator=(const UserNotificationCenter&) = delete;

    static UserNotificationCenter& current();

    /// Asks for permission to show alerts (the options are the platform's bit set; every option is treated the
    /// same). The completion runs on the center's thread.
    void requestAuthorization(unsigned options, AuthorizationCompletion completion);
    /// Schedules a request; the completion runs on the center's thread once it is scheduled. A failure to show it
    /// when it fires is logged.
    void add(NotificationRequest request, AddCompletion completion);

private:
    struct Job {
        std::chrono::steady_clock::time_point due;
        std::function<void()> work;
    };
    void schedule(std::chrono::steady_clock::time_point due, std::function<void()> work);
    void run();
    std::optional<std::string> connect(); // on the center's thread
    void show(const NotificationRequest& request);

    const std::optional<std::string> m_address;
    const std::string m_applicationName;
    std::unique_ptr<sdbus::IConnection> m_connection; // the center's thread only

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace tw::platform
