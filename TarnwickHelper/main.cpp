// TarnwickHelper: the tray helper. Shows in the desktop's tray whether the computer is protected, follows the
// app's notifications and the extension's callbacks, opens the app and quits. One helper per login session: a later
// start in the same session ends at once. It talks to whatever extension the bus it is given holds
// (TARNWICK_BUS_ADDRESS: the system bus, or a private one).

#include "Tarnwick/screens/theme/ScreensEngine.h"
#include "Tarnwick/screens/theme/ThemeManager.h"
#include "TarnwickHelper/core/HelperInstance.h"
#include "TarnwickHelper/core/HelperLogger.h"
#include "TarnwickHelper/core/HelperXPC.h"
#include "TarnwickHelper/core/NoTrayNotice.h"
#include "TarnwickHelper/core/StatusManager.h"
#include "TarnwickHelper/core/TarnwickHelperApp.h"
#include "TarnwickHelper/tray/TrayIcon.h"
#include "platform/bundle/Bundle.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "shared/SharedDefaults.h"

#include <QApplication>
#include <QDBusConnection>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;

int main(int argc, char** argv) {
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QApplication app(argc, argv);
    if (const auto exitStatus = tw::helper::claimHelperInstance()) return *exitStatus;
    QApplication::setQuitOnLastWindowClosed(false); // the panel closes all day; the helper stays
    QApplication::setApplicationName(QStringLiteral("TarnwickHelper"));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(tw::helper::kHelperBundleIdentifier));
    tw::setMainBundleIdentifier(
        tw::platform::Bundle::main().bundleIdentifier().value_or(tw::helper::kHelperBundleIdentifier));

    tw::helper::AppDelegate delegate;
    auto& status = tw::helper::StatusManager::shared();
    tw::helper::TarnwickHelperApp helper({});
    helper.start();

    QQmlApplicationEngine engine;
    tw::app::setUpScreensEngine(engine);
    QQmlComponent panelComponent(&engine, QUrl(QStringLiteral("qrc:/qt/qml/TarnwickHelper/Panel/PanelWindow.qml")));
    std::unique_ptr<QObject> panelObject(panelComponent.createWithInitialProperties(
        {{QStringLiteral("statusManager"), QVariant::fromValue<QObject*>(&status)},
         {QStringLiteral("helperApp"), QVariant::fromValue<QObject*>(&helper)}}));
    auto* panel = qobject_cast<QQuickWindow*>(panelObject.get());
    QQmlComponent logComponent(&engine, QUrl(QStringLiteral("qrc:/qt/qml/TarnwickHelper/Panel/HelperLogWindow.qml")));
    std::unique_ptr<QObject> logWindow(logComponent.createWithInitialProperties(
        {{QStringLiteral("logs"), QVariant::fromValue<QObject*>(helper.logStore())}}));
    if (!panel || !logWindow) {
        tw::helper::helperLogger().fault("Helper: The panel could not be built: %{public}s",
                                         (panelComponent.errorString() + logComponent.errorString()).toStdString());
        return 1;
    }

    tw::helper::TrayIcon tray(*panel, QDBusConnection::sessionBus(), 10s);
    auto* theme = tw::app::ThemeManager::shared();
    tray.setColorScheme(theme->scheme());
    QObject::connect(theme, &tw::app::ThemeManager::darkChanged, &tray,
                     [&tray, theme] { tray.setColorScheme(theme->scheme()); });
    tw::helper::NoTrayNotice noTray({});
    QObject::connect(&tray, &tw::helper::TrayIcon::trayAvailable, &noTray,
                     [&noTray](bool available) { available ? noTray.trayPresent() : noTray.trayMissing(); });
    tray.start();

    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    const int exitCode = app.exec();
    delegate.applicationWillTerminate();
    // What was posted is sent before the program ends.
    tw::platform::DistributedNotificationCenter::defaultCenter().flush();
    tw::helper::releaseHelperInstance();
    return exitCode;
}
