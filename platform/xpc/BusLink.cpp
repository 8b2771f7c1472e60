#include "platform/xpc/BusLink.h"
#include "platform/xpc/BusConnection.h"

#include <sdbus-c++/Error.h>

namespace tw::platform {

struct BusLink::State {
    std::unique_ptr<sdbus::IConnection> connection;

    std::mutex mutex;
    std::condition_variable idle;
    int inFlight = 0;
    bool open = true;
    bool started = false;
    /// Closed from the loop thread while calls were in flight: the last of them to end stops the loop.
    bool stopWhenIdle = false;
    bool stopRequested = false;
    /// The loop thread has left the loop and dropped what it was handed.
    bool loopEnded = false;
    std::thread loop;
    std::atomic<std::thread::id> loopId{};
    /// Handed over by a close on the loop thread: dropped by that thread once it has left the loop.
    std::vector<std::shared_ptr<void>> remains;

    ~State() {
        drop(remains);
        connection.reset(); // after everything that was served on it
    }

    static void drop(std::vector<std::shared_ptr<void>>& objects) {
        for (auto& object : objects)
            object.reset();
        objects.clear();
    }

    void leaveLoop() {
        try {
            connection->leaveEventLoop();
        } catch (const sdbus::Error&) {
        }
    }

    static void run(const std::shared_ptr<State>& state, const std::function<void(const std::string&)>& lost) {
        std::string why;
        bool broke = false;
        try {
            state->connection->enterEventLoop();
        } catch (const std::exception& e) {
            // The connection broke; calls in flight were answered with the bus's error before the loop ended.
            why = e.what();
            broke = true;
        }
        std::vector<std::shared_ptr<void>> handedOver;
        bool closing = false;
        {
            std::lock_guard lock(state->mutex);
            handedOver.swap(state->remains);
            state->loopEnded = true;
            closing = !state->open;
        }
        // Outside any callback now: what a callback could not drop under itself goes here.
        drop(handedOver);
        // Nobody waits for a link that was being closed, and its owner may be gone.
        if (broke && !closing && lost) lost(why);
    }
};

std::variant<std::shared_ptr<BusLink>, XPCError> BusLink::open(const BusAddress& bus,
                                                               std::optional<std::chrono::milliseconds> callTimeout) {
    try {
        auto connection = bus.isSystem() ? sdbus::createSystemBusConnection() : connectToBusAt(bus.address);
        if (callTimeout) connection->setMethodCallTimeout(*callTimeout);
        return std::shared_ptr<BusLink>(new BusLink(std::move(connection)));
    } catch (const sdbus::Error& e) {
        return XPCError{e.getName(), "Cannot connect to the " + bus.description() + ": " + e.getMessage()};
    }
}

BusLink::BusLink(std::unique_ptr<sdbus::IConnection> connection) : m_state(std::make_shared<State>()) {
    m_state->connection = std::move(connection);
}

sdbus::IConnection& BusLink::connection() {
    return *m_state->connection;
}

BusLink::~BusLink() {
    // The last reference may go on the loop thread itself (a pending reply answered in a callback): close() then
    // leaves the connection to that thread, which drops it after the loop.
    close();
}

void BusLink::startLoop(std::function<void(const std::string& why)> lost) {
    auto& state = *m_state;
    std::lock_guard lock(state.mutex);
    if (state.started || !state.open) return;
    state.started = true;
    state.loop = std::thread([state = m_state, lost = std::move(lost)] { State::run(state, lost); });
    state.loopId = state.loop.get_id();
}

bool BusLink::onLoopThread() const {
    return std::this_thread::get_id() == m_state->loopId.load();
}

void BusLink::close(std::vector<std::shared_ptr<void>> remains) {
    auto& state = *m_state;
    std::thread loop;
    bool leave = false;
    {
        std::unique_lock lock(state.mutex);
        state.open = false;
        const bool loopRunning = state.started && !state.loopEnded;
        // On the loop thread nothing can be waited for: the callback that is running must return first. The
        // same holds for anyone once that thread was let go.
        const bool handOver = onLoopThread() || (loopRunning && !state.loop.joinable());
        if (handOver) {
            if (loopRunning) {
                for (auto& object : remains)
                    state.remains.push_back(std::move(object));
                remains.clear();
                if (!state.stopRequested) {
                    // Calls in flight on other threads wait for their replies, which only the loop delivers.
                    if (state.inFlight == 0) {
                        state.stopRequested = true;
                        leave = true;
                    } else {
                        state.stopWhenIdle = true;
                    }
                }
            }
            if (state.loop.joinable()) state.loop.detach();
        } else {
            // A call in flight on another thread waits for the loop to deliver its reply, so the loop keeps
            // running until they are done.
            state.idle.wait(lock, [&state] { return state.inFlight == 0; });
            loop = std::move(state.loop);
            if (loop.joinable() && !state.stopRequested) {
                state.stopRequested = true;
                leave = true;
            }
        }
    }
    if (leave) state.leaveLoop();
    if (loop.joinable()) loop.join();
    State::drop(remains); // the loop has stopped (or never ran), or this is its own thread after it
}

BusLink::CallScope::CallScope(BusLink& link) : m_link(link) {
    auto& state = *link.m_state;
    std::lock_guard lock(state.mutex);
    m_entered = state.open;
    if (m_entered) ++state.inFlight;
}

BusLink::CallScope::~CallScope() {
    if (!m_entered) return;
    auto& state = *m_link.m_state;
    bool leave = false;
    {
        std::lock_guard lock(state.mutex);
        if (--state.inFlight == 0) {
            state.idle.notify_all();
            if (state.stopWhenIdle && !state.stopRequested) {
                state.stopRequested = true;
                leave = true;
            }
        }
    }
    if (leave) state.leaveLoop();
}

XPCError invalidatedError() {
    return {xpc_errors::disconnected, "The connection was invalidated"};
}

} // namespace tw::platform
