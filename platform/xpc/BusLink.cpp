#include "platform/xpc/BusLink.h"
#include "platform/xpc/BusConnection.h"

#include <sdbus-c++/Error.h>

namespace tw::platform {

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

BusLink::~BusLink() {
    close();
}

void BusLink::startLoop(std::function<void(const std::string& why)> lost) {
    std::lock_guard lock(m_mutex);
    if (m_loop.joinable() || !m_open) return;
    m_loop = std::thread([this, lost = std::move(lost)] {
        std::string why;
        try {
            m_connection->enterEventLoop();
            return;
        } catch (const std::exception& e) {
            // The connection broke; calls in flight and later ones fail with the bus's error.
            why = e.what();
        }
        if (lost) lost(why);
    });
    m_loopId = m_loop.get_id();
}

bool BusLink::onLoopThread() const {
    return std::this_thread::get_id() == m_loopId;
}

void BusLink::close() {
    std::thread loop;
    {
        std::unique_lock lock(m_mutex);
        m_open = false;
        // A call in flight on another thread waits for the loop to deliver its reply, so the loop keeps running
        // until they are done. From the loop thread itself there is nothing to wait for.
        if (!onLoopThread()) m_idle.wait(lock, [this] { return m_inFlight == 0; });
        loop = std::move(m_loop);
    }
    if (!loop.joinable()) return;
    try {
        m_connection->leaveEventLoop();
    } catch (const sdbus::Error&) {
    }
    if (loop.get_id() == std::this_thread::get_id()) {
        loop.detach();
    } else {
        loop.join();
    }
}

BusLink::CallScope::CallScope(BusLink& link) : m_link(link) {
    std::lock_guard lock(link.m_mutex);
    m_entered = link.m_open;
    if (m_entered) ++link.m_inFlight;
}

BusLink::CallScope::~CallScope() {
    if (!m_entered) return;
    std::lock_guard lock(m_link.m_mutex);
    if (--m_link.m_inFlight == 0) m_link.m_idle.notify_all();
}

XPCError invalidatedError() {
    return {xpc_errors::disconnected, "The connection was invalidated"};
}

} // namespace tw::platform
