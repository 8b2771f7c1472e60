#include "platform/notifications/DistributedNotificationCenter.h"

#include "platform/oslog/OSLog.h"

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
    m_sender.reset(); // sends what was posted
    std::unique_ptr<sdbus::IConnection> connection;
    {
        std::lock_guard lock(m_mutex);
        connection = std::move(m_connection);
    }
    if (connection) {
        try {
            connection->leaveEventLoop();
        } catch (const sdbus::Error&) {
        }
    }
    // The loop has stopped: the match and the object go before their connection.
    m_match.reset();
    m_object.reset();
    connection.reset();
}

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
    static DistributedNotificationCenter* center = new DistributedNotificationCenter();
    return *center;
}

std::optional<std::string> DistributedNotificationCenter::connect() {
    if (m_connection) return std::nullopt;
    try {
        auto connection =
            m_address ? sdbus::createSessionBusConnectionWithAddress(*m_address) : sdbus::createSessionBusConnection();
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
                message >> name >> hasObject >> object;
            } catch (const sdbus::Error&) {
                return; // not ours to read
            }
            deliver(name, hasObject ? std::optional(object) : std::nullopt);
        });
        auto deleter = slot.get_deleter();
        m_match = std::shared_ptr<void>(slot.release(), std::move(deleter));
        connection->enterEventLoopAsync();
        m_object = std::move(object);
        m_connection = std::move(connection);
        return std::nullopt;
    } catch (const sdbus::Error& e) {
        return "Cannot connect to the session bus: " + e.getMessage();
    }
}

void DistributedNotificationCenter::post(const std::string& name, const std::optional<std::string>& object) {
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
        std::lock_guard lock(m_observerMutex);
        for (const auto& [token, entry] : m_observers)
            if (entry.first == name) observers.push_back(entry.second);
    }
    for (const auto& observer : observers)
        observer(name, object);
}

} // namespace tw::platform
