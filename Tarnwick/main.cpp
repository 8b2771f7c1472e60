// Tarnwick: the desktop app. Runs the app's start-up (its control objects and stores, the start lines, the
// notification permission, the helper, the cloud work, the launch handling) and shows the main window; it works
// with whatever extension the bus it is given holds (TARNWICK_BUS_ADDRESS: the system bus, or the demo's private
// one).

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/common/SuiteWriter.h"
#include "Tarnwick/control/EventLogService.h"
#include "Tarnwick/control/TarnwickApp.h"
#include "Tarnwick/screens/monitoring/AppScene.h"
#include "Tarnwick/screens/theme/ScreensEngine.h"

#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QWindow>

int main(int argc, char** argv) {
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication app(argc, argv);
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/tarnwick/assets/AppIcon.svg")));

    QQmlApplicationEngine engine;
    tw::app::setUpScreensEngine(engine);
    bool built = false;
    auto tarnwick = tw::app::startApp([&engine, &built](tw::app::TarnwickApp&) {
        engine.load(tw::app::mainWindowSource());
        built = !engine.rootObjects().isEmpty();
    });
    if (!built) {
        tw::app::appLogger().fault("The main window could not be built");
        return 1;
    }
    // The window is declared without being shown: a program started from the desktop must show it.
    if (auto* window = qobject_cast<QWindow*>(engine.rootObjects().constFirst())) window->show();
    const int status = app.exec();
    // The last changes and events may still be on their way to the disk: they land before the program ends.
    tw::app::EventLogService::shared().flush();
    tw::app::SuiteWriter::shared().drain();
    return status;
}
