// The monitoring screens over the whole system: the app's main window (this program, placed in its bundle tree
// as "Tarnwick", drawn off screen) over the real extension running in the e2e scene's namespace. Start from the
// toolbar enables the filter; a refused connection to a tracker tops the alert panel and raises its tile; Stop and
// Start rewrite the filter configuration and the header follows; a Stop whose save fails returns to "Protected".

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/screens/app/AppScene.h"
#include "Tarnwick/screens/monitoring/DetailToolbarVM.h"
#include "Tarnwick/screens/monitoring/RightBarViewModel.h"
#include "Tarnwick/screens/monitoring/StopStartController.h"
#include "Tarnwick/screens/theme/ScreensEngine.h"
#include "shared/SharedDefaults.h"
#include "tests/Tarnwick/control/ControlScene.h"
#include "tests/e2e/FilterScene.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

using namespace tw::app;

namespace {

constexpr int kStartMs = 30000; // a start-up wait: the daemon loads its rules from the local update server

bool configurationEnabled(const tw::e2e::FilterScene& scene) {
    std::ifstream in(scene.filterConfigurationPath());
    auto value = nlohmann::json::parse(in, nullptr, false);
    return !value.is_discarded() && value.value("enabled", false);
}

// The item of that name in the visual tree under `item` (delegates of views are not QObject children).
QQuickItem* findItem(QQuickItem* item, const QString& name) {
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = findItem(child, name)) return found;
    return nullptr;
}

} // namespace

class MonitoringScreensTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (auto why = tw::e2e::FilterScene::unavailableReason()) QSKIP(why->c_str());
    }

    void theScreensFollowTheExtension() {
        tw::e2e::FilterScene scene; // points this process's bus and containers at the scene
        QVERIFY2(scene.ok(), scene.error().c_str());
        // No session bus: the helper is not part of this run (its notifications are logged as not sent).
        qputenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (scene.directory() / "no-session-bus").string()).c_str());
        tw::test::AppLines lines;
        scene.startDaemon({}, false); // running, filter configuration off

        startAppObjects();
        QQmlApplicationEngine engine;
        setUpScreensEngine(engine);
        engine.load(mainWindowSource());
        QVERIFY2(!engine.rootObjects().isEmpty(), "the main window was not built");
        QObject* window = engine.rootObjects().first();
        QObject* mainApp = window->property("mainApp").value<QObject*>();
        auto* button = window->findChild<StopStartController*>();
        auto* toolbar = window->findChild<DetailToolbarVM*>();
        auto* alerts = window->findChild<RightBarViewModel*>();
        QVERIFY(button && toolbar && alerts);
        QTRY_VERIFY2_WITH_TIMEOUT(!lines.startingWith("Successfully loaded the filter configuration").empty(),
                                  "the filter configuration did not load", kStartMs);
        QCOMPARE(button->title(), QStringLiteral("Start"));

        // Start, from the toolbar.
        button->press();
        QTRY_VERIFY2_WITH_TIMEOUT(toolbar->headerLabel() == QStringLiteral("Protected"), "Start did not protect",
                                  kStartMs);
        QVERIFY(configurationEnabled(scene));
        QTRY_VERIFY2_WITH_TIMEOUT(scene.daemonLog().find("/Library/Filters/tarnwick_allow.amc") != std::string::npos,
                                  "the extension did not load the rules files", kStartMs);
        QTRY_VERIFY2_WITH_TIMEOUT(lines.contains("Shared defaults updated: 1"), "the app did not reach the extension",
                                  kStartMs);

        // A refused connection tops the alert panel and raises its tile.
        mainApp->setProperty("showAlerts", true);
        QCOMPARE(scene.fetch("ads.example.com").exitCode, 7);
        QTRY_VERIFY2_WITH_TIMEOUT(alerts->eventCount() > 0, "the block did not reach the alert panel", kStartMs);
        const auto& top = *alerts->events().front();
        QCOMPARE(top.hostname, std::optional<std::string>("ads.example.com"));
        QCOMPARE(top.threatType, tw::ThreatType::Advertising);
        QCOMPARE(alerts->filteredEventId(0), QString::fromStdString(top.id));
        QQuickItem* advertising = findItem(qobject_cast<QQuickWindow*>(window)->contentItem(), QStringLiteral("tile_0"));
        QVERIFY(advertising);
        QCOMPARE(advertising->property("name").toString(), QStringLiteral("Advertising"));
        QTRY_COMPARE_WITH_TIMEOUT(advertising->property("stats").toInt(), 1, kStartMs);

        // Stop and Start rewrite the configuration; the header follows.
        button->press();
        QTRY_VERIFY2_WITH_TIMEOUT(toolbar->headerLabel() == QStringLiteral("Unprotected"), "Stop did not unprotect",
                                  kStartMs);
        QVERIFY(!configurationEnabled(scene));
        QCOMPARE(button->title(), QStringLiteral("Start"));
        button->press();
        QTRY_VERIFY2_WITH_TIMEOUT(toolbar->headerLabel() == QStringLiteral("Protected"), "Start did not protect again",
                                  kStartMs);
        QVERIFY(configurationEnabled(scene));

        // A Stop whose save fails (a directory where the new file is written first) returns to "Protected".
        std::filesystem::create_directories(scene.filterConfigurationPath().string() + ".tmp");
        button->press();
        QTRY_VERIFY2_WITH_TIMEOUT(!lines.startingWith("Failed to disable the filter configuration: ").empty(),
                                  "the disabling save did not fail", kStartMs);
        QTRY_COMPARE_WITH_TIMEOUT(toolbar->headerLabel(), QStringLiteral("Protected"), kStartMs);
        QCOMPARE(button->title(), QStringLiteral("Stop"));
        QVERIFY(configurationEnabled(scene));
        std::filesystem::remove(scene.filterConfigurationPath().string() + ".tmp");
    }
};

int main(int argc, char** argv) {
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication app(argc, argv);
    MonitoringScreensTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "MonitoringScreensTest.moc"
