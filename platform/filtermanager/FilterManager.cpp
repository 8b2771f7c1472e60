#include "platform/filtermanager/FilterManager.h"

#include "platform/oslog/OSLog.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tw::platform {

namespace {

constexpr const char* kAgentServiceName = "Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter";
/// A call may wait for the bus to start the extension; the bus gives an activation 25 s.
constexpr std::uint64_t kCallTimeoutUsec = 30'000'000;
/// How long the thread waits before it tries a bus it could not reach again.
constexpr int kReconnectMs = 2000;

FilterManagerError errorFrom(const sd_bus_error& error, int code) {
    if (error.name) return {error.name, error.message ? error.message : ""};
    // A call that ran out of time, named as the bus names it, so that callers can tell an extension that did not
    // answer from one that refused.
    if (code == -ETIMEDOUT)
        return {"org.freedesktop.DBus.Error.Timeout", "The filter extension did not answer in time"};
    return {"org.freedesktop.DBus.Error.Failed", std::strerror(code < 0 ? -code : code)};
}

} // namespace

/// The thread's bus connection, with the match on the extension's change signal. Only the manager's thread
/// touches it.
struct FilterManager::Bus {
    sd_bus* bus = nullptr;
    sd_bus_slot* match = nullptr;
    sd_bus_slot* ownerMatch = nullptr;
    FilterManager* owner = nullptr;
    std::chrono::steady_clock::time_point nextTry{};
    /// The connection broke since it was last open: the next open announces what the bus holds now.
    bool wasLost = false;

    ~Bus() { close(); }
    void close() {
        if (match) match = sd_bus_slot_unref(match);
        if (ownerMatch) ownerMatch = sd_bus_slot_unref(ownerMatch);
        if (bus) bus = sd_bus_flush_close_unref(bus);
    }

    /// The bus went away: logged, closed so that the thread connects again, and the extension is gone with it.
    void lost(int code) {
        oslog::defaultLog().error("Filter manager: lost the bus connection (%{public}@): %{public}@",
                                  owner->m_bus.description(), std::string(std::strerror(code < 0 ? -code : code)));
        close();
        wasLost = true;
        owner->announceDisappearance();
    }

    /// Opens the connection when there is none; an error when the bus cannot be reached.
    std::optional<FilterManagerError> open() {
        if (bus) return std::nullopt;
        sd_bus* b = nullptr;
        int r = 0;
        if (owner->m_bus.isSystem()) {
            r = sd_bus_open_system(&b);
        } else {
            r = sd_bus_new(&b);
            if (r >= 0) r = sd_bus_set_address(b, owner->m_bus.address.c_str());
            if (r >= 0) r = sd_bus_set_bus_client(b, 1);
            if (r >= 0) r = sd_bus_start(b);
        }
        if (r < 0) {
            if (b) sd_bus_unref(b);
            return FilterManagerError{"org.freedesktop.DBus.Error.Disconnected",
                                      "Cannot connect to the " + owner->m_bus.description() + ": " + std::strerror(-r)};
        }
        const std::string rule = "type='signal',sender='" + owner->m_serviceName + "',path='" +
                                 kFilterManagerObjectPath + "',interface='" + kFilterManagerInterface +
                                 "',member='configurationDidChange'";
        r = sd_bus_add_match(b, &match, rule.c_str(), &Bus::changed, this);
        const std::string ownerRule = "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
                                      owner->m_serviceName + "'";
        if (r >= 0) r = sd_bus_add_match(b, &ownerMatch, ownerRule.c_str(), &Bus::ownerChanged, this);
        if (r < 0) {
            if (match) match = sd_bus_slot_unref(match);
            sd_bus_flush_close_unref(b);
            return FilterManagerError{"org.freedesktop.DBus.Error.Failed",
                                      std::string("Cannot follow the filter configuration: ") + std::strerror(-r)};
        }
        bus = b;
        if (wasLost) {
            // A bus that comes back announces nothing: ask the extension there (starting it when needed).
            wasLost = false;
            oslog::defaultLog().notice("Filter manager: connected to the %{public}@ again", owner->m_bus.description());
            owner->post([](Bus& self) { self.owner->announceReturn(self); });
        }
        return std::nullopt;
    }

    static int ownerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Bus*>(userdata);
        const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0 || !name ||
            self->owner->m_serviceName != name) {
            return 0;
        }
        if (newOwner && *newOwner) {
            oslog::defaultLog().notice("Filter manager: the extension is on the bus (%{public}@)",
                                       std::string(newOwner));
            self->owner->post([](Bus& bus) { bus.owner->announceReturn(bus); });
        } else {
            oslog::defaultLog().notice("Filter manager: the extension left the bus");
            self->owner->announceDisappearance();
        }
        return 0;
    }

    static int changed(sd_bus_message*, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Bus*>(userdata);
        self->owner->post([](Bus& bus) { bus.owner->announceChange(bus); });
        return 0;
    }

    /// Calls a method of the filter manager, which the bus starts when it does not run; the reply (unref'd by the
    /// caller) or the error.
    std::optional<FilterManagerError> call(const char* member, const FilterManagerState* arguments,
                                           sd_bus_message** reply) {
        if (auto error = open()) return error;
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus, &m, owner->m_serviceName.c_str(), kFilterManagerObjectPath,
                                               kFilterManagerInterface, member);
        if (r >= 0 && arguments) {
            r = sd_bus_message_append(m, "bbbbs", int(arguments->enabled), int(arguments->hasProvider),
                                      int(arguments->filterSockets), int(arguments->filterPackets),
                                      arguments->localizedDescription.c_str());
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (r >= 0) r = sd_bus_call(bus, m, kCallTimeoutUsec, &error, reply);
        sd_bus_message_unref(m);
        std::optional<FilterManagerError> failure;
        if (r < 0) failure = errorFrom(error, r);
        sd_bus_error_free(&error);
        if (r == -ECONNRESET || r == -ENOTCONN) lost(r); // the next call reconnects
        return failure;
    }
};

FilterManager::FilterManager(BusAddress bus, std::string serviceName)
    : m_bus(std::move(bus)), m_serviceName(std::move(serviceName)) {
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_thread = std::thread([this] { run(); });
}

FilterManager::~FilterManager() {
    {
        std::lock_guard lock(m_jobMutex);
        m_stopping = true;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(m_wakeFd, &one, sizeof one);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_wakeFd);
}

FilterManager& FilterManager::shared() {
    // Lives as long as the process: observers and completions may still run while statics are destroyed.
    static FilterManager* manager = new FilterManager(BusAddress::fromEnvironment(), kAgentServiceName);
    return *manager;
}

bool FilterManager::isEnabled() const {
    std::lock_guard lock(m_copyMutex);
    return m_enabled;
}

void FilterManager::setEnabled(bool enabled) {
    std::lock_guard lock(m_copyMutex);
    m_enabled = enabled;
}

std::optional<FilterProviderConfiguration> FilterManager::providerConfiguration() const {
    std::lock_guard lock(m_copyMutex);
    return m_provider;
}

void FilterManager::setProviderConfiguration(std::optional<FilterProviderConfiguration> configuration) {
    std::lock_guard lock(m_copyMutex);
    m_provider = configuration;
}

std::optional<std::string> FilterManager::localizedDescription() const {
    std::lock_guard lock(m_copyMutex);
    return m_description;
}

void FilterManager::setLocalizedDescription(std::optional<std::string> description) {
    std::lock_guard lock(m_copyMutex);
    m_description = std::move(description);
}

void FilterManager::post(Job job) {
    {
        std::lock_guard lock(m_jobMutex);
        if (m_stopping) return;
        m_jobs.push_back(std::move(job));
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(m_wakeFd, &one, sizeof one);
}

std::optional<FilterManagerError> FilterManager::callLoad(Bus& bus) {
    sd_bus_message* reply = nullptr;
    if (auto error = bus.call("load", nullptr, &reply)) return error;
    int enabled = 0, hasProvider = 0, sockets = 0, packets = 0;
    const char* description = nullptr;
    int r = sd_bus_message_read(reply, "bbbbs", &enabled, &hasProvider, &sockets, &packets, &description);
    std::optional<FilterManagerError> failure;
    if (r < 0) {
        failure = FilterManagerError{"org.freedesktop.DBus.Error.InvalidArgs",
                                     "The extension answered with an unreadable configuration"};
    } else {
        std::lock_guard lock(m_copyMutex);
        m_enabled = enabled;
        m_provider =
            hasProvider ? std::optional(FilterProviderConfiguration{bool(sockets), bool(packets)}) : std::nullopt;
        m_description = description && *description ? std::optional<std::string>(description) : std::nullopt;
    }
    sd_bus_message_unref(reply);
    return failure;
}

FilterManager::Copy FilterManager::copy() const {
    std::lock_guard lock(m_copyMutex);
    return {m_enabled, m_provider, m_description};
}

void FilterManager::loadFromPreferences(Completion completion) {
    post([this, completion = std::move(completion)](Bus& bus) {
        const Copy before = copy();
        auto error = callLoad(bus);
        // A load that finds another configuration than the copy held is a change like any other: the app's first
        // answer may come late (the extension still starting, or stopped a while), and whoever waits for the
        // filter to be enabled must hear of it then. The observers are told before the completion runs.
        if (!error && copy() != before) notifyObservers();
        if (completion) completion(error);
    });
}

void FilterManager::saveToPreferences(Completion completion) {
    FilterManagerState state;
    {
        std::lock_guard lock(m_copyMutex);
        state.enabled = m_enabled;
        state.hasProvider = m_provider.has_value();
        if (m_provider) {
            state.filterSockets = m_provider->filterSockets;
            state.filterPackets = m_provider->filterPackets;
        }
        state.localizedDescription = m_description.value_or("");
    }
    post([state, completion = std::move(completion)](Bus& bus) {
        sd_bus_message* reply = nullptr;
        auto error = bus.call("save", &state, &reply);
        if (reply) sd_bus_message_unref(reply);
        if (completion) completion(error);
    });
}

void FilterManager::removeFromPreferences(Completion completion) {
    post([this, completion = std::move(completion)](Bus& bus) {
        sd_bus_message* reply = nullptr;
        auto error = bus.call("remove", nullptr, &reply);
        if (reply) sd_bus_message_unref(reply);
        if (!error) {
            std::lock_guard lock(m_copyMutex);
            m_enabled = false;
            m_provider.reset();
            m_description.reset();
        }
        if (completion) completion(error);
    });
}

int FilterManager::addConfigurationObserver(std::function<void()> observer) {
    std::lock_guard lock(m_observerMutex);
    int token = m_nextToken++;
    m_observers[token] = std::move(observer);
    return token;
}

void FilterManager::removeConfigurationObserver(int token) {
    std::lock_guard lock(m_observerMutex);
    m_observers.erase(token);
}

int FilterManager::addDisappearanceObserver(std::function<void()> observer) {
    std::lock_guard lock(m_observerMutex);
    int token = m_nextToken++;
    m_disappearanceObservers[token] = std::move(observer);
    return token;
}

void FilterManager::removeDisappearanceObserver(int token) {
    std::lock_guard lock(m_observerMutex);
    m_disappearanceObservers.erase(token);
}

void FilterManager::announceDisappearance() {
    // An extension that is not there filters nothing: the copy says so until the extension answers again.
    {
        std::lock_guard lock(m_copyMutex);
        m_enabled = false;
    }
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard lock(m_observerMutex);
        for (auto& [token, observer] : m_disappearanceObservers)
            observers.push_back(observer);
    }
    for (auto& observer : observers)
        observer();
}

void FilterManager::announceReturn(Bus& bus) {
    // Only an extension that answers is back for the app: one that refuses this user (approval pending) or is
    // gone again changes nothing the observers could act on.
    if (auto error = callLoad(bus)) {
        oslog::defaultLog().notice("Filter manager: the extension does not answer yet: %{public}@",
                                   error->localizedDescription());
        return;
    }
    notifyObservers();
}

void FilterManager::notifyObservers() {
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard lock(m_observerMutex);
        for (auto& [token, observer] : m_observers)
            observers.push_back(observer);
    }
    for (auto& observer : observers)
        observer();
}

void FilterManager::announceChange(Bus& bus) {
    // The copy is brought up to date first, so an observer that reads it sees the change. A failed refresh
    // leaves the copy as it was; the change is announced all the same.
    if (auto error = callLoad(bus)) {
        oslog::defaultLog().error("Filter manager: the changed configuration could not be loaded: %{public}@",
                                  error->localizedDescription());
    }
    notifyObservers();
}

void FilterManager::run() {
    Bus bus;
    bus.owner = this;
    for (;;) {
        std::deque<Job> jobs;
        {
            std::lock_guard lock(m_jobMutex);
            if (m_stopping) break;
            jobs.swap(m_jobs);
        }
        for (auto& job : jobs) {
            try {
                job(bus);
            } catch (const std::exception& e) {
                // A completion that threw: logged, and the thread goes on serving.
                oslog::defaultLog().error("Filter manager: a request failed: %{public}@", std::string(e.what()));
            }
        }

        // Follow the extension's announcements even before the first call.
        if (!bus.bus && std::chrono::steady_clock::now() >= bus.nextTry) {
            if (bus.open()) bus.nextTry = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReconnectMs);
        }
        int timeoutMs = kReconnectMs;
        pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {-1, 0, 0}};
        int count = 1;
        if (bus.bus) {
            int r = 0;
            while ((r = sd_bus_process(bus.bus, nullptr)) > 0) {
            }
            if (r < 0) {
                bus.lost(r);
                continue;
            }
            {
                std::lock_guard lock(m_jobMutex);
                if (!m_jobs.empty() || m_stopping) continue;
            }
            fds[1].fd = sd_bus_get_fd(bus.bus);
            fds[1].events = static_cast<short>(sd_bus_get_events(bus.bus));
            count = 2;
            std::uint64_t until = 0;
            if (sd_bus_get_timeout(bus.bus, &until) >= 0 && until != UINT64_MAX) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const std::uint64_t nowUsec = std::uint64_t(now.tv_sec) * 1'000'000 + std::uint64_t(now.tv_nsec) / 1000;
                timeoutMs =
                    until <= nowUsec ? 0 : int(std::min<std::uint64_t>((until - nowUsec + 999) / 1000, kReconnectMs));
            }
        }
        if (::poll(fds, nfds_t(count), timeoutMs) < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            std::uint64_t value = 0;
            [[maybe_unused]] auto n = ::read(m_wakeFd, &value, sizeof value);
        }
    }
}

} // namespace tw::platform
