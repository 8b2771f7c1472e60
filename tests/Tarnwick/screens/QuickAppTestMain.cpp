// Qt Quick Test runner of the main window over the app's real control objects and stores: each tst_*.qml under
// quick-app/ runs against a fresh container with a few days of events, a bus that does not exist (nothing of
// this machine's is reached), from a bundle tree of its own as the installed app runs.

#include "Tarnwick/screens/monitoring/AppScene.h"
#include "Tarnwick/screens/theme/ScreensEngine.h"
#include "platform/appearance/DesktopAppearance.h"
#include "platform/defaults/DefaultsSuite.h"
#include "shared/SharedDefaults.h"
#include "tools/screenshots/Fixtures.h"

#include <QDateTime>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <nlohmann/json.hpp>

namespace {

QStringList g_qmlWarnings;
QtMessageHandler g_previousHandler = nullptr;

void collectQmlWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.contains(QLatin1String("qrc:/qt/qml/Tarnwick/"))) g_qmlWarnings << message;
    g_previousHandler(type, context, message);
}

} // namespace

class AppTestSetup : public QObject {
    Q_OBJECT
    QTemporaryDir m_container;

public slots:
    void applicationAvailable() {
        g_previousHandler = qInstallMessageHandler(collectQmlWarnings);
        qputenv(tw::platform::DesktopAppearance::kSchemeEnv, "light");
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
        qputenv("TARNWICK_CONTAINER_ROOT", m_container.path().toLocal8Bit());
        qputenv("TARNWICK_BUS_ADDRESS", ("unix:path=" + m_container.filePath(QStringLiteral("no-bus"))).toLocal8Bit());
        qputenv("DBUS_SESSION_BUS_ADDRESS",
                ("unix:path=" + m_container.filePath(QStringLiteral("no-session-bus"))).toLocal8Bit());

        // Two days of blocks in the app's stored event log, some of each dashboard category.
        const std::string group = tw::SharedDefaults::groupName("com.tarnwick.macos.agent");
        auto suite = tw::platform::DefaultsSuite::open(group, group, tw::platform::ContainerRole::app);
        const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        nlohmann::json log = nlohmann::json::array();
        for (const auto& e : tw::fixtures::eventLog(200, now - 600, 40 * 3600)) log.push_back(e.toJson());
        for (const auto& e : tw::fixtures::untrustedEvents(now - 60)) log.push_back(e.toJson());
        suite->set(tw::SharedDefaults::EventsLogKey, log.dump());
        tw::app::startAppObjects();
    }
    void qmlEngineAvailable(QQmlEngine* engine) { tw::app::setUpScreensEngine(*engine); }
    void cleanupTestCase() {
        if (!g_qmlWarnings.isEmpty())
            qFatal("%lld warnings from the screens' QML, first: %s", qlonglong(g_qmlWarnings.size()),
                   qPrintable(g_qmlWarnings.first()));
    }
};

QUICK_TEST_MAIN_WITH_SETUP(screens_app, AppTestSetup)
#include "QuickAppTestMain.moc"
