// Qt Quick Test runner of the app's scenes: its windows by id, the main window's menus, the installation guide's
// window and sheet, the toolbar, over the app's real objects. The program runs as the app of a bundle tree of its
// own, with a stand-in extension on a private bus (which records what the app asks of it) and, where it can
// (root), a journal of its own for the log window.

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/common/LogStore.h"
#include "Tarnwick/control/ExtensionManager.h"
#include "Tarnwick/control/Firewall.h"
#include "Tarnwick/screens/app/AppScene.h"
#include "Tarnwick/screens/app/SceneWindows.h"
#include "Tarnwick/screens/theme/ScreensEngine.h"
#include "platform/oslog/OSLog.h"
#include "shared/EventLog.h"
#include "shared/JsonCoding.h"
#include "tests/Tarnwick/common/PrivateJournal.h"
#include "tests/Tarnwick/control/StandInAgent.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ScreensTestStart.h"

#include <QDateTime>
#include <QMutex>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QtQuickTest>

namespace {
std::optional<std::string> g_noJournal;
}

class SceneFixtures : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString noJournal READ noJournal CONSTANT)
    Q_PROPERTY(QString noBus READ noBus CONSTANT)
public:
    std::unique_ptr<tw::test::PrivateBus> bus;
    std::shared_ptr<tw::test::StandInAgent> agent;
    QString busProblem;

    SceneFixtures() {
        m_token = tw::oslog::addObserver([this](const tw::oslog::Entry& e) {
            QMutexLocker lock(&m_mutex);
            m_lines << QString::fromStdString(e.message);
        });
    }
    ~SceneFixtures() override { tw::oslog::removeObserver(m_token); }

    QString noJournal() const { return QString::fromStdString(g_noJournal.value_or("")); }
    QString noBus() const { return busProblem; }

    /// The names of the calls the stand-in extension had, in order.
    Q_INVOKABLE QStringList agentCalls() const {
        QStringList names;
        if (agent)
            for (const auto& name : agent->callNames())
                names << QString::fromStdString(name);
        return names;
    }
    Q_INVOKABLE void writeLog(const QString& text) { tw::app::appLogger().info("%{public}s", text.toStdString()); }
    /// How many lines this process logged that hold `part`.
    Q_INVOKABLE int logged(const QString& part) const {
        QMutexLocker lock(&m_mutex);
        int n = 0;
        for (const auto& line : m_lines)
            n += line.contains(part) ? 1 : 0;
        return n;
    }
    /// As the properties request answers: the extension found installed, or not.
    Q_INVOKABLE void setExtensionInstalled(bool installed) {
        auto& manager = tw::app::ExtensionManager::shared();
        const auto identifier = tw::app::Firewall::shared().extensionBundle().bundleIdentifier().value_or("");
        auto request = tw::platform::SystemExtensionRequest::propertiesRequest(identifier, [](auto f) { f(); });
        std::vector<tw::platform::SystemExtensionProperties> found;
        if (installed) found.push_back({.bundleIdentifier = identifier});
        manager.requestFoundProperties(*request, found);
        manager.setShowTutorialDialog(false);
    }
    Q_INVOKABLE bool extensionInstalled() const { return tw::app::ExtensionManager::shared().extensionInstalled(); }
    Q_INVOKABLE void setRequiresApproval(bool value) { tw::app::ExtensionManager::shared().setRequiresApproval(value); }
    /// Pushes an event log of `count` blocks of the last hour, as the extension does when the app connects; the
    /// records of one `generation` differ from those of any other. False when no app is connected.
    Q_INVOKABLE bool pushEventLog(int count, int generation) {
        auto app = agent ? agent->appProxy() : nullptr;
        if (!app) return false;
        const double now = double(QDateTime::currentSecsSinceEpoch());
        const tw::ThreatType types[] = {tw::ThreatType::Advertising, tw::ThreatType::Suspect, tw::ThreatType::BotNet,
                                        tw::ThreatType::Phishing};
        std::vector<tw::EventLog> log;
        for (int i = 0; i < count; ++i) {
            const std::string n = std::to_string(i);
            log.push_back({.id = "g" + std::to_string(generation) + "-" + n,
                           .threatType = types[i % 4],
                           .timestamp = now - 3600 + i + generation * 0.001,
                           .hostname = "host" + n + ".example",
                           .processName = "curl",
                           .ipAddress = "198.51.100." + std::to_string(1 + i % 250),
                           .port = "80"});
        }
        app->updateEventLogDefaults(tw::encodeList(log));
        return true;
    }
    /// A live block, as the extension reports one.
    Q_INVOKABLE bool reportBlock(const QString& id) {
        auto app = agent ? agent->appProxy() : nullptr;
        if (!app) return false;
        app->promptUserWithAboutFlow({{"remoteAddress", "203.0.113.50"}, {"remotePort", "80"}}, "ads.example.com",
                                     "curl", "Advertising", id.toStdString(), 0);
        return true;
    }
    /// A key as a person types it into that window.
    Q_INVOKABLE void typeKey(QQuickWindow* window, int key) { QTest::keyClick(window, Qt::Key(key)); }

private:
    mutable QMutex m_mutex;
    QStringList m_lines;
    int m_token = 0;
};

class SceneTestSetup : public QObject {
    Q_OBJECT
    QTemporaryDir m_container;
    SceneFixtures m_fixtures;
    tw::app::LogStore* m_logStore = nullptr;

public slots:
    void applicationAvailable() {
        tw::test::startScreens();
        tw::test::isolateIn(m_container.path(), true); // the extension's bus is a private one, set below
        std::string why;
        m_fixtures.bus = tw::test::PrivateBus::start(&why);
        if (m_fixtures.bus) {
            m_fixtures.agent =
                tw::test::StandInAgent::start(m_fixtures.bus->address(), {true, true, true, true, "Tarnwick"}, &why);
        }
        if (!m_fixtures.agent) {
            m_fixtures.busProblem = QString::fromStdString(why);
            qputenv("TARNWICK_BUS_ADDRESS", ("unix:path=" + m_container.filePath("no-bus")).toLocal8Bit());
        } else {
            qputenv("TARNWICK_BUS_ADDRESS", QByteArray::fromStdString(m_fixtures.bus->address()));
            // The map's store asks for the computer's position over the system bus: this one has none.
            qputenv("DBUS_SYSTEM_BUS_ADDRESS", QByteArray::fromStdString(m_fixtures.bus->address()));
        }
        tw::app::startAppObjects();
        m_logStore = new tw::app::LogStore(this);
    }
    void qmlEngineAvailable(QQmlEngine* engine) {
        tw::app::setUpScreensEngine(*engine);
        engine->rootContext()->setContextProperty(QStringLiteral("fixtures"), &m_fixtures);
        tw::app::SceneWindows::shared().setEngine(engine);
        tw::app::SceneWindows::shared().setLogStore(m_logStore);
    }
    void cleanupTestCase() {
        // The windows go before the engine that built them.
        for (const QString& id : tw::app::SceneWindows::sceneIds())
            delete tw::app::SceneWindows::shared().window(id);
    }
};

int main(int argc, char** argv) {
    g_noJournal = tw::test::enterPrivateJournal(argc, argv);
    SceneTestSetup setup;
    return quick_test_main_with_setup(argc, argv, "screens_scene", QUICK_TEST_SOURCE_DIR, &setup);
}
#include "SceneQuickTestMain.moc"
