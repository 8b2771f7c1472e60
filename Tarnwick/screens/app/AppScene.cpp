/*
 * Wires the app's shared objects together and brings up the main window. In startApp,
 * startAppObjects first creates the control objects and sets the client's hooks, then the
 * TarnwickApp constructor runs the start-up steps through the parts filled in here, and
 * installScenes last calls `buildWindows`, through which main reaches openAppScenes. The order
 * matters: the hooks must be in place before the main window brings the client up.
 */
#include "Tarnwick/screens/app/AppScene.h"

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/common/MainQueue.h"
#include "Tarnwick/control/AppPlatform.h"
#include "Tarnwick/control/EventLogService.h"
#include "Tarnwick/control/ExtensionManager.h"
#include "Tarnwick/control/Firewall.h"
#include "Tarnwick/control/TarnwickApp.h"
#include "Tarnwick/screens/app/AppInstance.h"
#include "Tarnwick/screens/app/SceneWindows.h"
#include "Tarnwick/screens/theme/ThemeManager.h"
#include "Tarnwick/screens/updates/SoftwareUpdater.h"
#include "Tarnwick/stores/AllowRules.h"
#include "Tarnwick/stores/AppSettings.h"
#include "Tarnwick/stores/CloudUpdateStart.h"
#include "Tarnwick/stores/DenyRules.h"
#include "Tarnwick/stores/GeoRules.h"
#include "Tarnwick/stores/LocationManager.h"
#include "Tarnwick/stores/RestrictionSettings.h"

#include <QGuiApplication>

namespace tw::app {

// Each hook looks its target up when it is called, so filling the table creates none of the
// stores.
ClientXPC::Hooks appClientHooks() {
    ClientXPC::Hooks hooks;
    hooks.addEvent = [](const EventLog& event) { EventLogService::shared().addEvent(event); };
    hooks.reloadEventLog = [](const std::string& log) { EventLogService::shared().reloadFromDefaults(log); };
    hooks.showRulesStatus = [](bool success) { Firewall::shared().showRulesStatusNotification(success); };
    hooks.showPushRefused = [](const std::string& reason) { Firewall::shared().reportPushRefused(reason); };
    hooks.reloadRestrictions = [] { RestrictionSettings::shared().reload(); };
    hooks.initializeSettings = [] { AppSettings::shared().initializeSettings(); };
    hooks.loadAllowRules = [] { AllowRules::shared().load(); };
    hooks.loadDenyRules = [] { DenyRules::shared().load(); };
    hooks.loadGeoRules = [] { GeoRules::shared().load(); };
    // Built once, before the first push; each store loads itself as it is built.
    hooks.createStores = [] {
        AppSettings::shared();
        DenyRules::shared();
        AllowRules::shared();
        GeoRules::shared();
    };
    hooks.setRulesUpdate = [](const std::string& text) {
        AppSettings::shared().setRulesUpdate(QString::fromStdString(text));
    };
    hooks.reloadGeoLogs = [] { LocationManager::shared().reloadGeoLogs(); };
    return hooks;
}

void startAppObjects() {
    AppPlatform& platform = AppPlatform::system(); // names the program after its bundle
    QGuiApplication::setApplicationName(QString::fromStdString(platform.mainBundle.infoString("CFBundleName")));
    ThemeManager::setShared(new ThemeManager(nullptr, QCoreApplication::instance()));
    // The results are dropped: the calls are made so that these objects exist before the client's
    // hooks and the start-up steps use them.
    Firewall::shared();
    ExtensionManager::shared();
    EventLogService::shared();
    ClientXPC::setSharedHooks(appClientHooks());
    registerScreenModules();
}

bool openAppScenes(QQmlEngine& engine, TarnwickApp& app) {
    SceneWindows& scenes = SceneWindows::shared();
    scenes.setEngine(&engine);
    // installScenes creates the log store before it calls the window builder; before that,
    // logStore() returns null.
    scenes.setLogStore(app.logStore());
    return scenes.openWindow(QString::fromLatin1(SceneWindows::kMain));
}

std::unique_ptr<TarnwickApp> startApp(const std::function<void(TarnwickApp&)>& buildWindows) {
    startAppObjects();
    TarnwickApp::Parts parts = TarnwickApp::systemParts();
    // These three are set before the constructor because it runs them itself; systemParts leaves
    // them empty, and the constructor skips an empty one silently.
    parts.locationManager = [] { LocationManager::shared(); };
    parts.startCloud = [] { CloudUpdateStart::startShared(); };
    parts.startUpdater = [](TarnwickApp& app) { SoftwareUpdater::startShared(app); };
    // The relaunch after an update starts a new copy of the app: this one gives up its name first.
    SoftwareUpdater::setReleaseSingleInstance(releaseAppInstance);
    auto app = std::make_unique<TarnwickApp>(std::move(parts));
    // `buildWindows` runs inside this call, so main can read whether the window was built as soon
    // as startApp returns.
    app->installScenes(buildWindows);
    // The delegate hears of the finished launch from the running event loop, and of the quit as it ends.
    AppDelegate* delegate = &app->appDelegate();
    // The pointer leads into `app`, so the returned object must outlive both this queued call and
    // the quit signal.
    MainQueue::async([delegate] { delegate->applicationDidFinishLaunching(); });
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                     [delegate] { delegate->applicationWillTerminate(); });
    return app;
}

QUrl mainWindowSource() {
    return SceneWindows::source(QString::fromLatin1(SceneWindows::kMain));
}

} // namespace tw::app
