#pragma once

// Internal to platform/xpc: one bus connection with its own event loop thread, shared by a listener or a
// service connection and every proxy and pending reply made from it, so that the connection outlives them all.
// Calls made on other threads are counted; close() refuses new ones and waits for those in flight (they end by
// their reply or their timeout, which the loop still serves) before it stops the loop.

#include "platform/xpc/BusAddress.h"
#include "platform/xpc/XPCError.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <sdbus-c++/IConnection.h>

namespace tw::platform {

class BusLink {
public:
    /// Connects; `callTimeout` (when given) bounds every call made on the connection.
    static std::variant<std::shared_ptr<BusLink>, XPCError> open(const BusAddress& bus,
                                                                 std::optional<std::chrono::milliseconds> callTimeout);
    ~BusLink();

    sdbus::IConnection& connection() { return *m_connection; }

    /// Starts the event loop on a thread of its own. When the connection breaks (the bus went away) the loop ends
    /// and `lost` runs on its thread with the reason; calls fail from then on.
    void startLoop(std::function<void(const std::string& why)> lost = nullptr);
    /// Refuses new calls, waits for calls in flight, stops the loop. Safe to call more than once.
    void close();
    bool onLoopThread() const;

    /// Marks a call in flight for its lifetime; false (no call may be made) once the link is closing.
    class CallScope {
    public:
        explicit CallScope(BusLink& link);
        ~CallScope();
        explicit operator bool() const { return m_entered; }

    private:
        BusLink& m_link;
        bool m_entered;
    };

private:
    explicit BusLink(std::unique_ptr<sdbus::IConnection> connection) : m_connection(std::move(connection)) {}

    std::unique_ptr<sdbus::IConnection> m_connection;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_inFlight = 0;
    bool m_open = true;
    std::thread m_loop;
    std::thread::id m_loopId;
};

/// The error of a call refused because its connection was invalidated.
XPCError invalidatedError();

} // namespace tw::platform
