// Tarnwick: the desktop app. This first program brings up the app's control objects and stores and shows the
// main window; it runs against whatever extension the bus it is given holds (TARNWICK_BUS_ADDRESS: the system
// bus, or the demo's private one).

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/control/AppPlatform.h"
#include "Tarnwick/screens/monitoring/AppScene.h"
#include "Tarnwick/screens/theme/ScreensEngine.h"
#include "Tarnwick/stores/CloudUpdateStart.h"
#include "Tarnwick/stores/LocationManager.h"

#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

int main(int argc, char** argv) {
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication app(argc, argv);
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/tarnwick/assets/AppIcon.svg")));
    tw::app::startAppObjects();
    // The map's store starts with the app: it asks for the computer's position and loads the stored geo log.
    tw::app::LocationManager::shared();
    // The console's settings, the rules-file check and the device report, once the network's state is known.
    tw::app::CloudUpdateStart::startShared();
    const auto& bundle = tw::app::AppPlatform::system().mainBundle;
    tw::app::appLogger().info("Tarnwick %{public}s (%{public}s) started",
                              bundle.infoString("CFBundleShortVersionString"), bundle.infoString("CFBundleVersion"));

    QQmlApplicationEngine engine;
    tw::app::setUpScreensEngine(engine);
    engine.load(tw::app::mainWindowSource());
    if (engine.rootObjects().isEmpty()) {
        tw::app::appLogger().fault("The main window could not be built");
        return 1;
    }
    return app.exec();
}
