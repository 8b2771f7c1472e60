#pragma once

// The holder of the app's cloud work: the console client (which starts one sync when it is made), the device
// reporter (one report when the holder is made) and the rules-file download (one check when it is made).
// CloudUpdateStart makes the app's holder once the network's state is known.

#include "Tarnwick/stores/CloudSettings.h"
#include "Tarnwick/stores/CollectDevice.h"
#include "Tarnwick/stores/UpdateRules.h"
#include "platform/config/InstallationConfig.h"

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tw::app {

class CloudUpdate : public QObject {
    Q_OBJECT

public:
    struct Parts {
        /// Where every request goes.
        std::shared_ptr<platform::URLSession> session;
        /// "https://host[:port]" of the management console and of the update server.
        std::string consoleURL;
        std::string updateServerURL;
        /// The configured tenant identity.
        std::optional<std::string> tenantId;
        /// Whether the network is usable, asked before each request; none: NetworkManager::shared().
        std::function<bool()> isConnected;
        /// The Filters directory; empty: the extension's.
        std::filesystem::path filtersDirectory;
        /// The device report's sources besides the above (hardware, identity, clock, version); the connection,
        /// console and tenant are taken from above.
        CollectDevice::Parts device;

        /// The installation's console, update server and tenant, over `session`.
        static Parts fromConfig(const platform::InstallationConfig& config,
                                std::shared_ptr<platform::URLSession> session);
    };

    /// Starts one sync, one device report and one rules-file check. On the main thread; the stores must
    /// outlive the holder.
    CloudUpdate(CloudSettings::Stores stores, Parts parts, QObject* parent = nullptr);
    ~CloudUpdate() override;

    /// The app's stores (made on first use).
    static CloudSettings::Stores sharedStores();
    /// The app's holder once it has been made; nothing before.
    static CloudUpdate* shared();
    /// Makes `holder` the app's holder (nothing: none).
    static void setShared(CloudUpdate* holder);

    CloudSettings& cloudSettings() { return *m_cloudSettings; }
    CollectDevice& collectDevice() { return *m_collectDevice; }
    UpdateRules& updateRules() { return *m_updateRules; }

private:
    std::unique_ptr<CloudSettings> m_cloudSettings;
    std::unique_ptr<CollectDevice> m_collectDevice;
    std::unique_ptr<UpdateRules> m_updateRules;
};

} // namespace tw::app
