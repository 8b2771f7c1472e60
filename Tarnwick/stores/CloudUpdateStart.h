#pragma once

// When the app's cloud work starts. The network monitor says "disconnected" until it has seen its first path,
// so a holder made at once would skip everything; the holder is made once the monitor has reported that path,
// or after five seconds at most, on the main thread, which never waits for either. Without a readable
// installation configuration (console, update server, tenant, CA file) one line says which file and key are at
// fault, and nothing of the cloud work runs.

#include "Tarnwick/stores/CloudUpdate.h"
#include "base/Expected.h"
#include "platform/config/InstallationConfig.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tw::app {

class CloudUpdateStart : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kLongestWait{5000};

    struct Parts {
        /// Reads the installation configuration; none: InstallationConfig::loadDefault().
        std::function<Expected<platform::InstallationConfig, platform::ConfigError>()> loadConfig;
        /// Calls back (on any thread) once the network monitor has reported its first path; none:
        /// NetworkManager::shared().whenPathKnown.
        std::function<void(std::function<void()>)> whenPathKnown;
        /// Whether the network is usable; none: NetworkManager::shared().isConnected.
        std::function<bool()> isConnected;
        /// The longest wait for that path.
        std::chrono::milliseconds longestWait = kLongestWait;
        /// Makes the holder, given the configuration and isConnected; none: one over the app's stores, with a
        /// session for the app (the configuration's CA file).
        std::function<std::unique_ptr<CloudUpdate>(const platform::InstallationConfig&, std::function<bool()>)>
            makeHolder;
    };

    /// The app's start: its configuration file, NetworkManager::shared(), the app's stores.
    explicit CloudUpdateStart(QObject* parent = nullptr);
    explicit CloudUpdateStart(Parts parts, QObject* parent = nullptr);
    ~CloudUpdateStart() override;

    /// The app's start of its cloud work: one CloudUpdateStart over the app's own parts, owned by the application
    /// object and started on the first call; later calls return the same. On the main thread.
    static CloudUpdateStart& startShared();

    /// Reads the configuration and arms the start. False, with the line in the log, when the configuration
    /// cannot be read; then nothing starts.
    bool start();
    /// The holder, once made (it is also CloudUpdate::shared()).
    CloudUpdate* holder() const { return m_holder.get(); }

signals:
    /// The holder has been made (and has started its work).
    void holderCreated();

private:
    void makeHolder();

    Parts m_parts;
    std::optional<platform::InstallationConfig> m_config;
    bool m_made = false;
    std::unique_ptr<CloudUpdate> m_holder;
};

} // namespace tw::app
