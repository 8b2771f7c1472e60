/*
 * Runs the center's bus calls as jobs on one worker thread, in order of due time. Public methods
 * put closures into m_jobs through schedule and return; run waits for the earliest, executes it
 * unlocked and looks again. m_mutex guards the job table and the stop flag, whereas m_connection
 * needs no lock because only that thread touches it. The connection is made on demand and dropped
 * after a failure that may mean the bus is gone.
 */
#include "platform/notifications/UserNotificationCenter.h"

#include "platform/oslog/OSLog.h"
#include "platform/xpc/BusConnection.h"

#include <sdbus-c++/sdbus-c++.h>

namespace tw::platform {

namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
// Bounds how long a silent server can hold up the single thread, and with it the later jobs and
// the destructor.
constexpr auto kCallTimeout = std::chrono::seconds(5);

/// The bus says there is no notification server: no permission, but nothing went wrong.
bool meansNoServer(const sdbus::Error& e) {
    // Here the bus itself has answered, so callers keep the connection, and requestAuthorization
    // reports not granted without an error.
    return e.getName() == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           e.getName() == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

} // namespace

UserNotificationCenter::UserNotificationCenter(std::optional<std::string> address, std::string applicationName)
    : m_address(std::move(address)), m_applicationName(std::move(applicationName)) {
    m_thread = std::thread([this] { run(); });
}

UserNotificationCenter::~UserNotificationCenter() {
    {
        // Setting the flag under the lock keeps it from slipping in between run's check and its
        // wait, where the wake-up would be lost.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

UserNotificationCenter& UserNotificationCenter::current() {
    static UserNotificationCenter* center = new UserNotificationCenter();
    return *center;
}

void UserNotificationCenter::schedule(std::chrono::steady_clock::time_point due, std::function<void()> work) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        // A multimap keeps jobs with equal due times in the order they were added.
        m_jobs.emplace(due, std::move(work));
    }
    m_wake.notify_all();
}

void UserNotificationCenter::run() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (m_jobs.empty()) {
            m_wake.wait(lock);
            continue;
        }
        auto first = m_jobs.begin();
        if (first->first > std::chrono::steady_clock::now()) {
            // Another job may be added meanwhile, so the first entry is looked up again after
            // waking: while one due in 10 s is awaited, a job added for now wakes the thread and
            // runs first.
            m_wake.wait_until(lock, first->first);
            continue;
        }
        // Taken out of the table before unlocking, since other threads may change it while the job
        // runs. The job itself may call add, which needs the mutex.
        auto work = std::move(first->second);
        m_jobs.erase(first);
        lock.unlock();
        try {
            work();
        } catch (const std::exception& e) {
            oslog::defaultLog().error("Notifications: a scheduled job failed: %{public}@", std::string(e.what()));
        }
        lock.lock();
    }
    lock.unlock();
    m_connection.reset();
}

std::optional<std::string> UserNotificationCenter::connect() {
    if (m_connection) return std::nullopt;
    try {
        m_connection = m_address ? connectToBusAt(*m_address) : sdbus::createSessionBusConnection();
        return std::nullopt;
    } catch (const sdbus::Error& e) {
        return "Cannot connect to the session bus: " + e.getMessage();
    }
}

void UserNotificationCenter::requestAuthorization(unsigned, AuthorizationCompletion completion) {
    schedule(std::chrono::steady_clock::now(), [this, completion = std::move(completion)] {
        bool granted = false;
        std::optional<std::string> error = connect();
        if (!error) {
            try {
                auto server = sdbus::createProxy(*m_connection, kServerName, kServerPath);
                std::string name, vendor, version, specVersion;
                server->callMethod("GetServerInformation")
                    .onInterface(kServerName)
                    .withTimeout(kCallTimeout)
                    .storeResultsTo(name, vendor, version, specVersion);
                // Any answer is the whole test; the four strings are not used.
                granted = true;
            } catch (const sdbus::Error& e) {
                if (!meansNoServer(e)) {
                    error = e.getMessage().empty() ? e.getName() : e.getMessage();
                    m_connection.reset(); // perhaps the bus went away: the next use connects again
                }
            }
        }
        if (completion) completion(granted, error);
    });
}

void UserNotificationCenter::add(NotificationRequest request, AddCompletion completion) {
    // Taken before queueing, so the delay counts from the call: a trigger of 1500 ms fires 1.5 s
    // later at the earliest. The first job only reports whether the bus can be reached; the second
    // is queued regardless and connects again if needed. With a zero trigger either may run first.
    const auto due = std::chrono::steady_clock::now() + request.trigger;
    schedule(std::chrono::steady_clock::now(), [this, completion = std::move(completion)] {
        if (completion) completion(connect());
    });
    schedule(due, [this, request = std::move(request)] { show(request); });
}

void UserNotificationCenter::show(const NotificationRequest& request) {
    if (auto why = connect()) {
        oslog::defaultLog().error("Notification %{public}@ not shown: %{public}@", request.identifier, *why);
        return;
    }
    try {
        auto server = sdbus::createProxy(*m_connection, kServerName, kServerPath);
        std::uint32_t id = 0;
        // Zero replaces no earlier notification and -1 leaves the expiry to the server. The
        // identifier is not sent; it appears only in the log.
        server->callMethod("Notify")
            .onInterface(kServerName)
            .withTimeout(kCallTimeout)
            .withArguments(m_applicationName, std::uint32_t(0), std::string(), request.title, request.body,
                           std::vector<std::string>{}, std::map<std::string, sdbus::Variant>{}, std::int32_t(-1))
            .storeResultsTo(id);
    } catch (const sdbus::Error& e) {
        oslog::defaultLog().error("Notification %{public}@ not shown: %{public}@", request.identifier,
                                  e.getMessage().empty() ? e.getName() : e.getMessage());
        if (!meansNoServer(e)) m_connection.reset(); // perhaps the bus went away: the next use connects again
    }
}

} // namespace tw::platform
