#pragma once

// The app's entry: the long-lived objects it holds and what it does once at start (log lines, notification
// permission, the updater, the helper's login item and launch), the scenes' state objects, the application
// delegate (launch and quit) and what the updater has it do around an update. Everything here runs on the main
// thread.
//
// The windows and menus are the shell's: it hands installScenes a function that builds them from this object.

#include "Tarnwick/common/LogStore.h"
#include "Tarnwick/control/AppPlatform.h"
#include "Tarnwick/control/EventLogService.h"
#include "Tarnwick/control/ExtensionManager.h"
#include "Tarnwick/control/Firewall.h"
#include "Tarnwick/control/HelperAppManager.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tw::app {

/// Answers the notification permission request: prints the outcome to standard output (not to the log).
class NotificationHandler {
public:
    explicit NotificationHandler(std::FILE* out = stdout) : m_out(out) {}
    void permissionHandler(bool granted, const std::optional<std::string>& error) const;

private:
    std::FILE* m_out;
};

/// Launch and quit.
class AppDelegate {
public:
    AppDelegate(AppPlatform& platform, std::function<Firewall&()> firewall, ExtensionManager& installer)
        : m_platform(platform), m_firewall(std::move(firewall)), m_installer(installer) {}

    /// After an update's relaunch ("DidRelaunchAfterUpdate"): clears the flag, removes the old filter configuration
    /// and, once that is done whatever its outcome, activates the extension again. On a managed launch
    /// ("DidLaunchFromMDM"): activates the extension.
    void applicationDidFinishLaunching();
    void applicationWillTerminate();

private:
    AppPlatform& m_platform;
    std::function<Firewall&()> m_firewall;
    ExtensionManager& m_installer;
};

class TarnwickApp {
public:
    /// What the app is built from. Objects given by function are created when first needed; hooks left empty do
    /// nothing.
    struct Parts {
        AppPlatform* platform = nullptr;
        HelperCheck* helperCheck = nullptr;
        ExtensionManager* installer = nullptr;
        EventLogService* eventLogService = nullptr;
        /// The filter control (a state object of the scenes).
        std::function<Firewall&()> firewall;
        /// LocationManager.shared of the stores: created with the app.
        std::function<void()> locationManager;
        /// Starts the updater (the update framework's controller, daily checks) with this app as its delegate's.
        std::function<void(TarnwickApp&)> startUpdater;
        /// Starts the app's cloud work once the network's state is known (the console's settings, the rules-file
        /// check and the device report; CloudUpdateStart of the stores), after the other start-up steps.
        std::function<void()> startCloud;
        /// Closes the IPC client's connection (before an update).
        std::function<void()> teardownClient;
        /// The host's name as people see it, and the model's name, for the start lines.
        std::function<std::string()> deviceName;
        std::function<std::string()> modelName;
        NotificationHandler notificationHandler;
    };

    /// The start-up sequence.
    explicit TarnwickApp(Parts parts);

    /// The production app's parts: the shared objects over AppPlatform::system().
    static Parts systemParts();

    /// Creates the scenes' state objects (the filter control, a new log store) and has `installer` build the
    /// windows from this object.
    void installScenes(const std::function<void(TarnwickApp&)>& installer);

    Firewall& firewall() { return m_parts.firewall(); }
    LogStore* logStore() { return m_logStore.get(); }
    ExtensionManager& installer() { return *m_parts.installer; }
    HelperCheck& helperCheck() { return *m_parts.helperCheck; }
    EventLogService& eventLogService() { return *m_parts.eventLogService; }
    AppDelegate& appDelegate() { return m_appDelegate; }

    /// Before an update is downloaded: the filter off, the helper told to quit, the connection closed; then
    /// `finished` (main thread).
    void stopFilterForUpdate(std::function<void()> finished = {});
    /// Before an update is installed: the next launch restarts the extension.
    void updateWillInstall();
    /// An update failed after stopFilterForUpdate (download cut, bad signature, installation refused): the machine
    /// must not stay unprotected. Enables the filter configuration again when it was enabled before the update,
    /// starts the helper again (it was told to quit) and tells it the state, and forgets the relaunch flag.
    void updateDidAbort(const std::string& reason);

private:
    Parts m_parts;
    AppDelegate m_appDelegate;
    HelperAppManager m_helperApps;
    std::unique_ptr<LogStore> m_logStore;
    /// Whether the filter configuration was enabled when the update stopped it.
    bool m_filterEnabledBeforeUpdate = false;
};

} // namespace tw::app
