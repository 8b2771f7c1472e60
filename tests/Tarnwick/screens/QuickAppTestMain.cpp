// Qt Quick Test runner of the main window over the app's real control objects and stores: each tst_*.qml under
// quick-app/ runs against a fresh container with a few days of events, a bus that does not exist (nothing of
// this machine's is reached), from a bundle tree of its own as the installed app runs.

#include "Tarnwick/screens/app/AppScene.h"
#include "Tarnwick/screens/theme/ScreensEngine.h"
#include "tests/support/ScreensTestStart.h"
#include "tools/screenshots/Fixtures.h"

#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>

class AppTestSetup : public QObject {
    Q_OBJECT
    QTemporaryDir m_container;

public slots:
    void applicationAvailable() {
        tw::test::startScreens();
        tw::test::isolateIn(m_container.path());

        // Two days of blocks in the app's stored event log, some of each dashboard category, the newest of them
        // from a hostile network.
        const double now = tw::fixtures::now();
        auto log = tw::fixtures::eventLog(200, now - 600, 40 * 3600);
        for (const auto& e : tw::fixtures::untrustedEvents(now - 60))
            log.push_back(e);
        tw::fixtures::storeAppEventLog(log);
        tw::app::startAppObjects();
    }
    void qmlEngineAvailable(QQmlEngine* engine) { tw::app::setUpScreensEngine(*engine); }
};

QUICK_TEST_MAIN_WITH_SETUP(screens_app, AppTestSetup)
#include "QuickAppTestMain.moc"
