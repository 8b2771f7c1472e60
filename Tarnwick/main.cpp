// Tarnwick: the desktop app. One copy per user session: a later start brings the running app's window forward
// and ends. Runs the app's start-up (its control objects and stores, the start lines, the notification
// permission, the helper, the cloud work, the launch handling) and shows the main window; it works with whatever
// extension the bus it is given holds (TARNWICK_BUS_ADDRESS: the system bus, or the demo's private one).

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/common/CommandLine.h"
#include "Tarnwick/common/SuiteWriter.h"
#include "Tarnwick/control/EventLogService.h"
#include "Tarnwick/control/TarnwickApp.h"
#include "Tarnwick/screens/app/AppInstance.h"
#include "Tarnwick/screens/app/AppScene.h"
#include "Tarnwick/screens/policy/AppTranslator.h"
#include "Tarnwick/screens/theme/ScreensEngine.h"

#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

int main(int argc, char** argv) {
    QCommandLineParser commandLine;
    if (const auto exitStatus = tw::app::readCommandLine(
            commandLine, argc, argv,
            {QStringLiteral("Tarnwick"), QStringLiteral("The Tarnwick desktop app: the filter's state, its alerts, "
                                                        "map and logs, and the lists and settings it follows.")}))
        return *exitStatus;

    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication app(argc, argv);
    if (const auto exitStatus = tw::app::claimAppInstance()) return *exitStatus;
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/tarnwick/assets/AppIcon.svg")));

    tw::app::installAppTranslator();
    QQmlApplicationEngine engine;
    tw::app::setUpScreensEngine(engine);
    // Qt.quit() from any window (Quit, Ctrl+Q, closing the main window) ends the event loop.
    QObject::connect(&engine, &QQmlEngine::quit, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    bool built = false;
    auto tarnwick = tw::app::startApp([&engine, &built](tw::app::TarnwickApp& scenes) {
        built = tw::app::openAppScenes(engine, scenes);
    });
    if (!built) {
        tw::app::appLogger().fault("The main window could not be built");
        return 1;
    }
    const int status = app.exec();
    // The last changes and events may still be on their way to the disk: they land before the program ends.
    tw::app::EventLogService::shared().flush();
    tw::app::SuiteWriter::shared().drain();
    tw::app::releaseAppInstance();
    return status;
}
