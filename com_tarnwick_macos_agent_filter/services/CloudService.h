#pragma once

// The management console's side of the extension's policy: the tenant's global allow and deny entries and
// this device's settings (allow and deny entries, blocked countries, feature switches, restrictions) are
// fetched over HTTPS and applied to the stores and the app-group suite; then the verdict caches are
// emptied, the settings snapshot is reloaded, the geofence gets the new countries and the suite goes to the
// app. Also posts the device report, a description of this machine.
//
// A fetch that fails (no network, a transport error, a status other than 200, an answer of the wrong shape)
// is logged and changes nothing it would have changed; the rest of the sync still runs. A cancelled request
// (the daemon is stopping) is no error: one plain line, and likewise nothing changes. Syncs run one at a
// time on the service's own queue.

#include "com_tarnwick_macos_agent_filter/services/AgentAllowDenyBase.h"
#include "platform/defaults/DefaultsSuite.h"
#include "platform/hardware/HardwareInfo.h"
#include "platform/urlsession/URLSession.h"
#include "platform/xpc/WorkQueue.h"
#include "shared/AgentDefaults.h"
#include "shared/AppSetting.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tw {

namespace platform {
struct InstallationConfig;
}

class AgentGeoRules;

class CloudService {
public:
    static constexpr const char* AppSettingsKey = "appSettings";
    static constexpr const char* kGlobalsPath = "/common/get_globals.php";
    static constexpr const char* kMacSettingsPath = "/common/get_macos.php";
    static constexpr const char* kCollectDevicePath = "/common/collect_device.php";

    /// What the requests and the device report need from the machine; each part can be replaced in tests.
    struct Environment {
        /// Whether the network is usable; nothing is requested or sent while it is not. None: always.
        std::function<bool()> isConnected;
        /// The device identity ("deviceid").
        std::function<std::string()> deviceSerial;
        /// The computer's name as people see it.
        std::function<std::string()> hostName;
        /// Now, in seconds since 1970.
        std::function<double()> now;
        /// Where the hardware facts are read (a fixture root in tests).
        std::shared_ptr<const platform::HardwareInfo> hardware;
        /// This build's version ("tarnwick") and build number ("build").
        std::string shortVersion;
        std::string buildVersion;

        /// The machine's own: NetworkManager::shared(), the device serial, the localized host name, the
        /// system clock, the running system's hardware and this build's version.
        static Environment system();
    };

    struct Parts {
        std::shared_ptr<platform::URLSession> session;
        /// "https://host[:port]" of the management console.
        std::string consoleURL;
        /// The configured tenant identity; none is sent as "".
        std::optional<std::string> tenantId;
        std::shared_ptr<AgentAllowDenyBase> allowRules;
        std::shared_ptr<AgentAllowDenyBase> denyRules;
        std::shared_ptr<AgentGeoRules> geoRules;
        /// The settings snapshot over the app-group suite, reloaded at the end of a sync.
        std::shared_ptr<AgentDefaults> settings;
        /// Empties the blocked and the allowed verdict caches.
        std::function<void()> clearVerdictCaches;
        /// Replaces the geofence's blocked country codes.
        std::function<void(const std::set<std::string>&)> setBlockedCountries;
        /// Sends the whole suite to the app.
        std::function<void()> sendDefaultsToClient;
        Environment environment;
    };

    explicit CloudService(Parts parts);
    /// Finishes a sync that is under way.
    ~CloudService();
    CloudService(const CloudService&) = delete;
    CloudService& operator=(const CloudService&) = delete;

    /// Starts one sync in the background and returns at once.
    void syncSettings();
    /// One whole sync on the calling thread: globals, device settings, then the finishing step (which runs
    /// whatever became of the fetches).
    void sync();
    /// Waits until the syncs started so far have ended (tests, shutdown).
    void drain();

    /// A console GET with the tenant and device query keys and the credential.
    platform::URLRequest makeRequest(const std::string& path) const;
    /// The body of a console GET answered with 200; nothing when offline, cancelled or refused (logged).
    std::optional<std::string> fetchBody(const std::string& path);
    /// True when the globals were fetched and applied.
    bool fetchGlobals();
    /// True when the device settings were fetched and applied.
    bool fetchMacSettings();
    /// Rebuilds the stored feature switches: the console's value (false when it does not mention a
    /// feature) as the cloud value, the stored local value (else the feature's default) as the local one.
    void applyNetworkSettings(const std::map<std::string, bool>& network);
    /// The stored feature switches; empty when absent or unreadable.
    std::vector<AppSettingsStoredObject> loadStoredAppSettings() const;
    void finishSync();

    /// The device report's 17 keys.
    nlohmann::json deviceReport() const;
    /// Builds the device report and posts it in the background.
    void collectDevice();
    void sendDeviceReport(const std::string& body);

private:
    const std::shared_ptr<platform::DefaultsSuite>& suite() const;
    bool connected() const;

    Parts m_parts;
    std::mutex m_syncMutex;
    // Last: destroyed first, so a queued sync still finds everything above.
    platform::WorkQueue m_queue{"com.tarnwick.agent.cloud", 1};
};

} // namespace tw
