/*
 * Brings up the app's long-lived objects and names the QML file of the main window.
 * startAppObjects sets the application name, installs the shared theme, asks for the filter
 * control, the extension manager and the event log service, and then gives the XPC client its
 * callbacks. Each callback looks up its store or service when it runs, so building the hooks
 * touches none of them.
 */
#include "Tarnwick/screens/monitoring/AppScene.h"

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/control/AppPlatform.h"
#include "Tarnwick/control/ClientXPC.h"
#include "Tarnwick/control/EventLogService.h"
#include "Tarnwick/control/ExtensionManager.h"
#include "Tarnwick/control/Firewall.h"
#include "Tarnwick/screens/theme/ThemeManager.h"
#include "Tarnwick/stores/AllowRules.h"
#include "Tarnwick/stores/AppSettings.h"
#include "Tarnwick/stores/DenyRules.h"
#include "Tarnwick/stores/GeoRules.h"
#include "Tarnwick/stores/RestrictionSettings.h"

#include <QGuiApplication>

namespace tw::app {
namespace {

// What the XPC client hands on of the extension's reports, in the order the app reloads its stores.
ClientXPC::Hooks clientHooks() {
    ClientXPC::Hooks hooks;
    hooks.addEvent = [](const EventLog& event) { EventLogService::shared().addEvent(event); };
    hooks.reloadEventLog = [](const std::string& log) { EventLogService::shared().reloadFromDefaults(log); };
    hooks.showRulesStatus = [](bool success) { Firewall::shared().showRulesStatusNotification(success); };
    hooks.reloadRestrictions = [] { RestrictionSettings::shared().reload(); };
    hooks.initializeSettings = [] { AppSettings::shared().initializeSettings(); };
    hooks.loadAllowRules = [] { AllowRules::shared().load(); };
    hooks.loadDenyRules = [] { DenyRules::shared().load(); };
    hooks.loadGeoRules = [] { GeoRules::shared().load(); };
    hooks.setRulesUpdate = [](const std::string& text) { AppSettings::shared().setRulesUpdate(QString::fromStdString(text)); };
    return hooks;
}

} // namespace

void startAppObjects() {
    AppPlatform& platform = AppPlatform::system(); // names the program after its bundle
    QGuiApplication::setApplicationName(QString::fromStdString(platform.mainBundle.infoString("CFBundleName")));
    // The QGuiApplication must exist by now, since instance() returns null without one and the
    // theme would be given no application object.
    ThemeManager::setShared(new ThemeManager(nullptr, QCoreApplication::instance()));
    // The returned references are dropped; the calls are made so that these objects exist before
    // the hooks that use them are set.
    Firewall::shared();
    ExtensionManager::shared();
    EventLogService::shared();
    ClientXPC::setSharedHooks(clientHooks());
}

QUrl mainWindowSource() { return QUrl(QStringLiteral("qrc:/qt/qml/Tarnwick/Monitoring/MainWindow.qml")); }

} // namespace tw::app
