/*
 * Broadcasts named notifications as D-Bus signals and hands incoming ones to registered observers.
 * Posting goes through a work queue to send, while a separate loop thread reads the bus and calls
 * deliver; both directions rely on connect, which builds the connection on first use and replaces
 * it once the loop has reported it lost. m_mutex covers the connection and what hangs on it,
 * m_observerMutex covers the observer table, and no method here holds both at once.
 */
#include "platform/notifications/DistributedNotificationCenter.h"

#include "platform/oslog/OSLog.h"
#include "platform/xpc/BusConnection.h"

#include <sdbus-c++/sdbus-c++.h>

#include <vector>

namespace tw::platform {

namespace {
constexpr const char* kObjectPath = "/com/tarnwick/macos/agent/DistributedNotificationCenter";
constexpr const char* kInterface = "com.tarnwick.macos.agent.DistributedNotificationCenter";
} // namespace

DistributedNotificationCenter::DistributedNotificationCenter(std::optional<std::string> address)
    : m_address(std::move(address)), m_sender(std::make_unique<WorkQueue>("com.tarnwick.notifications")) {}

DistributedNotificationCenter::~DistributedNotificationCenter() {
    // The queue goes before the connection because its jobs call send, which would connect again
    // and start a new loop thread after disconnect.
    m_sender.reset(); // sends what was posted
    // Not under m_mutex: an observer running on the loop may still take it until the loop has stopped.
    disconnect();
}

void DistributedNotificationCenter::disconnect() {
    if (m_connection) {
        try {
            m_connection->leaveEventLoop();
        } catch (const sdbus::Error&) {
        }
    }
    // Joining under m_mutex does not deadlock when connect replaces a lost connection: run sets
    // m_lost only after the event loop has ended, so no observer on that thread can still be
    // waiting for the mutex.
    if (m_loop.joinable()) m_loop.join();
    // The loop has stopped: the match and the object go before their connection.
    m_match.reset();
    m_object.reset();
    m_connection.reset();
    m_lost = false;
}

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
    // Not deleted at exit, so no destructor runs then to join the threads or send what is queued;
    // flush does the latter.
    static DistributedNotificationCenter* center = new DistributedNotificationCenter();
    return *center;
}

std::optional<std::string> DistributedNotificationCenter::connect() {
    if (m_connection && !m_lost) return std::nullopt;
    disconnect(); // a lost connection is replaced
    try {
        auto connection = m_address ? connectToBusAt(*m_address) : sdbus::createSessionBusConnection();
        auto object = sdbus::createObject(*connection, kObjectPath);
        object->registerSignal("Notification")
            .onInterface(kInterface)
            .withParameters<std::string, bool, std::string>("name", "hasObject", "object");
        object->finishRegistration();
        const std::string rule = std::string("type='signal',interface='") + kInterface + "',member='Notification'";
        auto slot = connection->addMatch(rule, [this](sdbus::Message& message) {
            std::string name, object;
            bool hasObject = false;
            try {
                // The order and types must mirror the signal's signature: string, bool, string.
                message >> name >> hasObject >> object;
            } catch (const sdbus::Error&) {
                return; // not ours to read
            }
            try {
                deliver(name, hasObject ? std::optional(object) : std::nullopt);
            } catch (const std::exception& e) {
                oslog::defaultLog().error("Notifications: an observer of %{public}@ failed: %{public}@", name,
                                          std::string(e.what()));
            }
        });
        auto deleter = slot.get_deleter();
        // The deleter is copied before the release so that the type-erased pointer still removes
        // the match when it is reset.
        m_match = std::shared_ptr<void>(slot.release(), std::move(deleter));
        m_object = std::move(object);
        m_connection = std::move(connection);
        // Started last, when nothing that throws sdbus::Error is left: a failed attempt leaves
        // m_connection null and the next call tries again. The thread uses a raw pointer, so
        // disconnect must join it before freeing the connection.
        m_loop = std::thread([this, bus = m_connection.get()] { run(*bus); });
        return std::nullopt;
    } catch (const sdbus::Error& e) {
        return "Cannot connect to the session bus: " + e.getMessage();
    }
}

void DistributedNotificationCenter::run(sdbus::IConnection& connection) {
    try {
        connection.enterEventLoop();
    } catch (const std::exception& e) {
        // The bus went away: logged, and the next use of the center connects again.
        oslog::defaultLog().error("Notifications: lost the session bus: %{public}@", std::string(e.what()));
        m_lost = true;
    }
}

void DistributedNotificationCenter::post(const std::string& name, const std::optional<std::string>& object) {
    // Name and object are captured by value because the caller's strings may be gone when the job
    // runs.
    m_sender->async([this, name, object] {
        if (auto why = send(name, object)) {
            oslog::defaultLog().error("Notification %{public}@ not sent: %{public}@", name, *why);
        }
    });
}

void DistributedNotificationCenter::flush() {
    m_sender->drain();
}

std::optional<std::string> DistributedNotificationCenter::send(const std::string& name,
                                                               const std::optional<std::string>& object) {
    std::lock_guard lock(m_mutex);
    if (auto why = connect()) return why;
    try {
        // The flag carries absence: without an object the signal holds false and a filler text,
        // which the receiving side turns back into nullopt.
        m_object->emitSignal("Notification")
            .onInterface(kInterface)
            .withArguments(name, object.has_value(), object.value_or(""));
    } catch (const sdbus::Error& e) {
        return "The notification could not be sent: " + e.getMessage();
    }
    return std::nullopt;
}

std::optional<int> DistributedNotificationCenter::addObserver(const std::string& name, Observer observer,
                                                              std::string* whyNot) {
    {
        std::lock_guard lock(m_mutex);
        if (auto why = connect()) {
            if (whyNot) *whyNot = *why;
            return std::nullopt;
        }
    }
    std::lock_guard lock(m_observerMutex);
    const int token = m_nextToken++;
    m_observers[token] = {name, std::move(observer)};
    return token;
}

void DistributedNotificationCenter::removeObserver(int token) {
    std::lock_guard lock(m_observerMutex);
    m_observers.erase(token);
}

void DistributedNotificationCenter::deliver(const std::string& name, const std::optional<std::string>& object) {
    std::vector<Observer> observers;
    {
        // Observers are copied so that they run without the lock and may add or remove observers
        // themselves. One removed after the copy can still get this notification.
        std::lock_guard lock(m_observerMutex);
        for (const auto& [token, entry] : m_observers)
            if (entry.first == name) observers.push_back(entry.second);
    }
    for (const auto& observer : observers)
        observer(name, object);
}

} // namespace tw::platform
