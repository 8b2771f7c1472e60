#include "Tarnwick/control/TarnwickApp.h"

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/common/HelperNotification.h"
#include "Tarnwick/common/MainQueue.h"
#include "Tarnwick/common/SuiteWriter.h"
#include "Tarnwick/control/ClientXPC.h"
#include "platform/sysconfig/SystemConfiguration.h"
#include "shared/SharedDefaults.h"
#include "shared/SystemModel.h"

namespace tw::app {

namespace {

const oslog::Logger& log() {
    return appLogger();
}

constexpr const char* kDidRelaunchAfterUpdateKey = "DidRelaunchAfterUpdate";
/// Alert, sound and badge.
constexpr unsigned kAuthorizationOptions = 7;

} // namespace

void NotificationHandler::permissionHandler(bool granted, const std::optional<std::string>& error) const {
    if (error) std::fprintf(m_out, "Error requesting notification permission: %s\n", error->c_str());
    std::fprintf(m_out, "%s\n", granted ? "Notification permissions granted" : "Notifications permissions denied");
    std::fflush(m_out);
}

void AppDelegate::applicationDidFinishLaunching() {
    log().info("Tarnwick Application launched");
    auto& standard = m_platform.standardDefaults;
    if (standard && standard->boolean(kDidRelaunchAfterUpdateKey).value_or(false)) {
        log().info("Updater: Tarnwick update installed...Restarting agent...");
        SuiteWriter::shared().write(
            standard, [](platform::DefaultsSuite& suite) { return suite.set(kDidRelaunchAfterUpdateKey, false); });
        m_installer.setRequiresApproval(true);
        // The activation waits for the removal: enabled before the removal's save lands, the filter would end up
        // off after every update.
        ExtensionManager* installer = &m_installer;
        m_firewall().removeFilterConfiguration([installer] {
            installer->activateExtension();
            log().info("Updater: Agent reinstalled...");
        });
    }
    auto& group = m_platform.groupDefaults;
    if (group && group->boolean(SharedDefaults::DidLaunchFromMDMKey).value_or(false)) {
        m_installer.activateExtension();
        log().info("MDM: Agent starting...");
    }
}

void AppDelegate::applicationWillTerminate() {
    log().info("Tarnwick Application terminated");
}

TarnwickApp::TarnwickApp(Parts parts)
    : m_parts(std::move(parts)), m_appDelegate(*m_parts.platform, m_parts.firewall, *m_parts.installer),
      m_helperApps(*m_parts.platform) {
    AppPlatform& platform = *m_parts.platform;
    // Steps 1-5: the objects are given; the location store starts with the app.
    if (m_parts.locationManager) m_parts.locationManager();

    // Step 6.
    const auto& bundle = platform.mainBundle;
    log().info("Tarnwick Started...");
    log().info("Version: %{public}s",
               bundle.infoString("CFBundleShortVersionString") + " (" + bundle.infoString("CFBundleVersion") + ")");
    log().info("Device: %{public}s", m_parts.deviceName ? m_parts.deviceName() : std::string());
    // As the device report names a model it cannot find.
    const std::string model = m_parts.modelName ? m_parts.modelName() : std::string();
    log().info("Model: %{public}s", model.empty() ? std::string("Unknown") : model);

    // Step 7: the outcome is only printed; the app works the same without permission.
    NotificationHandler handler = m_parts.notificationHandler;
    platform.userNotifications->requestAuthorization(
        kAuthorizationOptions, [handler](bool granted, std::optional<std::string> error) {
            MainQueue::async([handler, granted, error] { handler.permissionHandler(granted, error); });
        });

    // Step 8.
    if (m_parts.startUpdater) m_parts.startUpdater(*this);

    // Steps 9 and 10.
    m_helperApps.registerLoginItem();
    m_helperApps.launchHelper();

    // The cloud work, which waits for the network's state without holding the start-up.
    if (m_parts.startCloud) m_parts.startCloud();
}

TarnwickApp::Parts TarnwickApp::systemParts() {
    Parts parts;
    parts.platform = &AppPlatform::system();
    parts.helperCheck = &HelperCheck::shared();
    parts.installer = &ExtensionManager::shared();
    parts.eventLogService = &EventLogService::shared();
    parts.firewall = []() -> Firewall& { return Firewall::shared(); };
    parts.teardownClient = [] { ClientXPC::shared().teardown(); };
    parts.deviceName = [] { return platform::localizedHostName(); };
    parts.modelName = [] { return SystemModel().modelName().value_or(""); };
    return parts;
}

void TarnwickApp::installScenes(const std::function<void(TarnwickApp&)>& installer) {
    firewall();
    if (!m_logStore) m_logStore = std::make_unique<LogStore>();
    if (installer) installer(*this);
}

void TarnwickApp::stopFilterForUpdate(std::function<void()> finished) {
    log().info("Updater: Installing Tarnwick Update");
    Firewall& control = firewall();
    control.setStatus(Firewall::Status::indeterminate);
    auto finish = [platform = m_parts.platform, teardown = m_parts.teardownClient, finished](bool success) {
        if (success) {
            log().info("Updater: Agent has been stopped");
        } else {
            log().info("Updater: Error disabling agent");
        }
        postHelperNotification(AppState{false, false, true}, *platform->distributedCenter);
        if (teardown) teardown();
        if (finished) finished();
    };
    m_filterEnabledBeforeUpdate = m_parts.platform->filterManager->isEnabled();
    if (m_filterEnabledBeforeUpdate) {
        m_parts.installer->disableFilterConfiguration([finish](bool success, auto) { finish(success); });
    } else {
        control.setStatus(Firewall::Status::stopped);
        finish(true);
    }
}

void TarnwickApp::updateWillInstall() {
    // Written here and now, not by the suite writer: the installer replaces the program right after this returns,
    // and the next launch must find the flag.
    if (m_parts.platform->standardDefaults) m_parts.platform->standardDefaults->set(kDidRelaunchAfterUpdateKey, true);
}

void TarnwickApp::updateDidAbort(const std::string& reason) {
    log().error("Updater: Update failed: %{public}s", reason);
    // The package was not installed: the next launch is no launch after an update.
    if (m_parts.platform->standardDefaults) m_parts.platform->standardDefaults->set(kDidRelaunchAfterUpdateKey, false);
    m_helperApps.launchHelper();
    if (m_filterEnabledBeforeUpdate) {
        m_filterEnabledBeforeUpdate = false;
        log().info("Updater: Restarting agent after the failed update");
        // Its change notification sets the status, tells the helper and has the client connect again.
        firewall().enableFilterConfiguration();
    } else {
        log().info("Updater: Agent was off before the update; leaving it off");
        firewall().updateStatus();
    }
}

} // namespace tw::app
