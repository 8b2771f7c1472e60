// The exfiltration screen against the real extension: the bus starts it from this program's bundle tree (this
// program is the app there, as the extension expects its peer), its geo log holds eight cities, and showing the
// screen asks the extension for the log, whose eight pins then stand on the map.

#include "Tarnwick/control/ClientXPC.h"
#include "Tarnwick/screens/map/MapScreen.h"
#include "Tarnwick/screens/map/WorldMapItem.h"
#include "Tarnwick/screens/app/AppScene.h"
#include "Tarnwick/screens/theme/ScreensEngine.h"
#include "platform/defaults/DefaultsSuite.h"
#include "shared/AgentDefaults.h"
#include "shared/SharedDefaults.h"
#include "tests/Tarnwick/control/ControlScene.h"
#include "tools/screenshots/MapFixtures.h"

#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QTest>

#include <memory>

using namespace tw;

namespace {

constexpr int kStartMs = 30000; // a start-up wait: the bus starts the extension, which sets up its firewall

const char* kScreenQml = R"QML(
import QtQuick
import Tarnwick.Map
Window {
    width: 1000; height: 700
    QtObject { id: alertFlag; property bool value: false }
    ExfiltrationView { anchors.fill: parent; alert: alertFlag }
}
)QML";

int count(const std::string& text, const std::string& line) {
    int n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

} // namespace

class MapWholeSystemTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        setMainBundleIdentifier("com.tarnwick.macos.agent");
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
        if (auto why = test::ControlScene::unavailableReason()) QSKIP(why->c_str());
    }

    void showingTheScreenAsksTheExtensionAndItsPinsAppear() {
        test::ControlScene scene(TW_APP_BUNDLE);
        QVERIFY2(scene.ok(), scene.error().c_str());

        // The extension's own geo log, as its geo-IP lookups left it.
        auto extensionSuite = platform::DefaultsSuite::open(AgentDefaults::kSuiteName, AgentDefaults::kSuiteName,
                                                            platform::ContainerRole::extension);
        QVERIFY(extensionSuite->set("geoData", encodeList(fixtures::cityGeoLog())));
        scene.writeFilterConfiguration(R"({"enabled": true, "provider": true, "filterSockets": true, "filterPackets": true})");
        QVERIFY2(scene.startExtension(), scene.extensionLog().c_str());

        // The app as the program brings it up, its map without a position.
        qputenv(app::kPositionSourceEnv, ("nmea:" + (scene.directory() / "none.nmea").string()).c_str());
        app::registerMapScreen();
        app::startAppObjects();
        QTRY_VERIFY2_WITH_TIMEOUT(app::ClientXPC::shared().hasConnection(), "the app did not connect to the extension",
                                  kStartMs);
        const int asked = count(scene.extensionLog(), "Agent: updateGeoDefaults");

        QQmlApplicationEngine engine;
        app::setUpScreensEngine(engine);
        engine.loadData(kScreenQml);
        QVERIFY(!engine.rootObjects().isEmpty());
        auto* map = engine.rootObjects().first()->findChild<app::WorldMapItem*>(QStringLiteral("worldMap"));
        QVERIFY(map);
        QTRY_VERIFY2_WITH_TIMEOUT(count(scene.extensionLog(), "Agent: updateGeoDefaults") > asked,
                                  "showing the screen did not ask the extension for its geo log", kStartMs);
        QTRY_COMPARE_WITH_TIMEOUT(map->pinCount(), 8, kStartMs);
    }
};

QTEST_MAIN(MapWholeSystemTest)
#include "MapWholeSystemTest.moc"
