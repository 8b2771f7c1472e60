#pragma once

// Internal to platform/xpc: one bus connection with its own event loop thread, shared by a listener or a
// service connection and every proxy and pending reply made from it, so that the connection outlives them all.
// Calls made on other threads are counted; close() refuses new ones and lets those in flight end (by their reply
// or their timeout, which the loop still serves) before it stops the loop.
//
// The loop thread may end up closing its own link: a call being served when its owner let go drops the last
// reference there, and the owner's destructor closes the endpoint. The loop cannot stop under the callback that is
// running, so then the loop thread finishes the job itself once it has left the loop: it drops the objects that were
// served on the connection, then the connection.

#include "platform/xpc/BusAddress.h"
#include "platform/xpc/XPCError.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <sdbus-c++/IConnection.h>

namespace tw::platform {

class BusLink {
public:
    /// Connects; `callTimeout` (when given) bounds every call made on the connection.
    static std::variant<std::shared_ptr<BusLink>, XPCError> open(const BusAddress& bus,
                                                                 std::optional<std::chrono::milliseconds> callTimeout);
    ~BusLink();

    BusLink(const BusLink&) = delete;
    BusLink& operator=(const BusLink&) = delete;

    sdbus::IConnection& connection();

    /// Starts the event loop on a thread of its own. When the connection breaks (the bus went away) the loop ends
    /// and `lost` runs on its thread with the reason; calls fail from then on. Not after close().
    void startLoop(std::function<void(const std::string& why)> lost = nullptr);

    /// Refuses new calls, lets the calls in flight end, stops the loop, then drops `remains` (objects served on
    /// or made from this connection: adaptors, match slots), in their order. From any other thread it waits for
    /// all of that. From the loop thread (a callback that ends its own connection) it returns at once: the loop
    /// stops after the callback, once the calls in flight are done, and the loop thread drops `remains` and, with
    /// the last reference, the connection. Safe to call more than once.
    void close(std::vector<std::shared_ptr<void>> remains = {});
    bool onLoopThread() const;

    /// Marks a call in flight for its lifetime; false (no call may be made) once the link is closing.
    class CallScope {
    public:
        explicit CallScope(BusLink& link);
        ~CallScope();
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;
        explicit operator bool() const { return m_entered; }

    private:
        BusLink& m_link;
        bool m_entered;
    };

private:
    struct State;
    explicit BusLink(std::unique_ptr<sdbus::IConnection> connection);

    /// Shared with the loop thread, which keeps it (and the connection in it) until it has left the loop.
    std::shared_ptr<State> m_state;
};

/// The error of a call refused because its connection was invalidated.
XPCError invalidatedError();

} // namespace tw::platform
