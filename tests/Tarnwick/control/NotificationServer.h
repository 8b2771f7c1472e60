#pragma once

// A stand-in desktop notification server (org.freedesktop.Notifications) on a private session bus: answers
// GetServerInformation and records every Notify with the time it arrived.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
class IObject;
} // namespace sdbus

namespace tw::test {

class NotificationServer {
public:
    struct Shown {
        std::string application, title, body;
        std::chrono::steady_clock::time_point at;
    };

    explicit NotificationServer(const std::string& sessionBus);
    ~NotificationServer();

    std::vector<Shown> shown() const;

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<Shown> shown;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::unique_ptr<sdbus::IConnection> m_connection;
    std::unique_ptr<sdbus::IObject> m_object;
};

} // namespace tw::test
