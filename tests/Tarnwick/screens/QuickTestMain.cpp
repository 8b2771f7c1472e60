// Qt Quick Test runner of the screens: each tst_*.qml under quick/ runs in an engine readied as the app
// readies its own (module imports, theme image providers), in the light scheme, with the Fusion style.

#include "Tarnwick/screens/theme/ScreensEngine.h"
#include "platform/appearance/DesktopAppearance.h"
#include "shared/SharedDefaults.h"

#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQuickTest>

class ScreensTestSetup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() {
        tw::setMainBundleIdentifier("com.tarnwick.macos.agent");
        qputenv(tw::platform::DesktopAppearance::kSchemeEnv, "light");
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
    }
    void qmlEngineAvailable(QQmlEngine* engine) { tw::app::setUpScreensEngine(*engine); }
};

QUICK_TEST_MAIN_WITH_SETUP(screens, ScreensTestSetup)
#include "QuickTestMain.moc"
