#pragma once

// The app's handle on the filter configuration that the extension keeps (see FilterManagerProtocol.h): an
// in-process copy (enabled flag, provider configuration, description) that the app reads and changes, loaded
// from and saved to the extension on request, and a notification when the configuration changed.
//
// Every call may start the extension through bus activation, as the system starts an enabled filter: a load after a
// reboot or a crash brings the extension back, and the extension then follows its stored configuration. Calls run one
// after another on the manager's own thread; completions and observers are called there. A save sends the copy as it
// is when save is called. When the extension announces a change, the copy is loaded again before the observers are
// told.
//
// The manager also follows the extension's life on the bus: when its name loses its owner (a crash, a stop) or the
// bus itself goes away, the availability observers hear that it is gone; when the name has an owner again, or the
// bus came back and the extension answers there, the copy is loaded again and the configuration observers are told,
// as after a change.

#include "platform/filtermanager/FilterManagerProtocol.h"
#include "platform/xpc/BusAddress.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tw::platform {

struct FilterProviderConfiguration {
    bool filterSockets = false;
    bool filterPackets = false;
    bool operator==(const FilterProviderConfiguration&) const = default;
};

struct FilterManagerError {
    std::string name;    ///< the bus error name
    std::string message; ///< what the bus or the extension said
    /// The text the app logs: the message, or the name when there is none.
    std::string localizedDescription() const { return message.empty() ? name : message; }
    /// The call ran out of time: the extension owns its name but did not answer (busy, or stopped a while).
    bool isTimeout() const {
        return name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout";
    }
};

class FilterManager {
public:
    using Completion = std::function<void(std::optional<FilterManagerError>)>;

    /// A manager for the extension that owns `serviceName` on `bus`.
    FilterManager(BusAddress bus, std::string serviceName);
    ~FilterManager();
    FilterManager(const FilterManager&) = delete;
    FilterManager& operator=(const FilterManager&) = delete;

    /// The app's manager: the bus of BusAddress::fromEnvironment(), the extension's service name.
    static FilterManager& shared();

    bool isEnabled() const;
    void setEnabled(bool enabled);
    std::optional<FilterProviderConfiguration> providerConfiguration() const;
    void setProviderConfiguration(std::optional<FilterProviderConfiguration> configuration);
    std::optional<std::string> localizedDescription() const;
    void setLocalizedDescription(std::optional<std::string> description);

    /// Replaces the copy with the extension's configuration. When that changes the copy, the configuration observers
    /// are told (before the completion runs), as after an announced change.
    void loadFromPreferences(Completion completion);
    /// Stores the copy in the extension.
    void saveToPreferences(Completion completion);
    /// Removes the extension's configuration altogether (the copy becomes empty on success).
    void removeFromPreferences(Completion completion);

    /// Called after each announced change, once the copy was loaded again. A token for removal.
    int addConfigurationObserver(std::function<void()> observer);
    void removeConfigurationObserver(int token);

    /// Called when the extension can no longer be reached: its name lost its owner, or the bus went away. The copy
    /// reads as not enabled from then on; the extension's return is announced to the configuration observers, once
    /// the copy was loaded from it again. A token for removal.
    int addDisappearanceObserver(std::function<void()> observer);
    void removeDisappearanceObserver(int token);

private:
    struct Bus;
    using Job = std::function<void(Bus&)>;
    struct Copy {
        bool enabled = false;
        std::optional<FilterProviderConfiguration> provider;
        std::optional<std::string> description;
        bool operator==(const Copy&) const = default;
    };

    Copy copy() const;

    void post(Job job);
    void run();
    void announceChange(Bus& bus);
    /// The extension is on the bus again: loads the copy and, when it answered, tells the observers.
    void announceReturn(Bus& bus);
    void notifyObservers();
    void announceDisappearance();
    std::optional<FilterManagerError> callLoad(Bus& bus);

    const BusAddress m_bus;
    const std::string m_serviceName;

    mutable std::mutex m_copyMutex;
    bool m_enabled = false;
    std::optional<FilterProviderConfiguration> m_provider;
    std::optional<std::string> m_description;

    std::mutex m_observerMutex;
    std::map<int, std::function<void()>> m_observers;
    std::map<int, std::function<void()>> m_disappearanceObservers;
    int m_nextToken = 1;

    std::mutex m_jobMutex;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    int m_wakeFd = -1;
    std::thread m_thread;
};

} // namespace tw::platform
