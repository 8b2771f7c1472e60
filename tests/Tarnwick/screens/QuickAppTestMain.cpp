// Qt Quick Test runner of the main window over the app's real control objects and stores: each tst_*.qml under
// quick-app/ runs against a fresh container with a few days of events, a bus that does not exist (nothing of
// this machine's is reached), from a bundle tree of its own as the installed app runs.

#include "Tarnwick/screens/app/AppScene.h"
#include "Tarnwick/screens/theme/ScreensEngine.h"
#include "platform/appearance/DesktopAppearance.h"
#include "tools/screenshots/Fixtures.h"

#include <QQmlEngine>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QtQuickTest>

class AppTestSetup : public QObject {
    Q_OBJECT
    QTemporaryDir m_container;

public slots:
    void applicationAvailable() {
        qputenv(tw::platform::DesktopAppearance::kSchemeEnv, "light");
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
        qputenv("TARNWICK_CONTAINER_ROOT", m_container.path().toLocal8Bit());
        qputenv("TARNWICK_BUS_ADDRESS", ("unix:path=" + m_container.filePath(QStringLiteral("no-bus"))).toLocal8Bit());
        qputenv("DBUS_SESSION_BUS_ADDRESS",
                ("unix:path=" + m_container.filePath(QStringLiteral("no-session-bus"))).toLocal8Bit());

        // Two days of blocks in the app's stored event log, some of each dashboard category, the newest of them
        // from a hostile network.
        const double now = tw::fixtures::now();
        auto log = tw::fixtures::eventLog(200, now - 600, 40 * 3600);
        for (const auto& e : tw::fixtures::untrustedEvents(now - 60)) log.push_back(e);
        tw::fixtures::storeAppEventLog(log);
        tw::app::startAppObjects();
    }
    void qmlEngineAvailable(QQmlEngine* engine) { tw::app::setUpScreensEngine(*engine); }
};

QUICK_TEST_MAIN_WITH_SETUP(screens_app, AppTestSetup)
#include "QuickAppTestMain.moc"
