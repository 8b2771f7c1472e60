// The map centred by the computer's position: an NMEA recording through the position source the program picks
// from its environment, and a source that cannot be read, where the time zone (TZ=Asia/Tokyo, set by CTest) picks
// the place.

#include "Tarnwick/screens/map/MapScreen.h"
#include "Tarnwick/screens/map/WorldMapItem.h"
#include "Tarnwick/stores/LocationManager.h"
#include "platform/defaults/DefaultsSuite.h"
#include "shared/SharedDefaults.h"
#include "tests/support/TempDir.h"
#include "tools/screenshots/MapFixtures.h"

#include <QGeoPositionInfoSource>
#include <QTest>

#include <memory>

using namespace tw;
using tw::app::LocationManager;
using tw::app::WorldMapItem;

class MapPositionTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDir> m_dir;

    std::unique_ptr<LocationManager> storeWithSource(const QByteArray& source) {
        qputenv(app::kPositionSourceEnv, source);
        LocationManager::Parts parts;
        parts.groupDefaults = platform::DefaultsSuite::openFile(m_dir->path() / "suite.json");
        parts.positionSource = app::makePositionSource;
        return std::make_unique<LocationManager>(std::move(parts));
    }

    // The map's centre once the store's region has come, within 30 s.
    static void expectCentredOn(LocationManager& store, double latitude, double longitude, const char* what) {
        WorldMapItem map;
        map.setSize({1000, 700});
        map.setStore(&store);
        QTRY_VERIFY2_WITH_TIMEOUT(std::abs(map.region().latitude - latitude) < 1e-6 &&
                                      std::abs(map.region().longitude - longitude) < 1e-6,
                                  qPrintable(QStringLiteral("the map was not centred on %1; it shows %2, %3")
                                                 .arg(what)
                                                 .arg(map.region().latitude)
                                                 .arg(map.region().longitude)),
                                  30000);
    }

private slots:
    void initTestCase() { setMainBundleIdentifier("com.tarnwick.macos.agent"); }
    void init() { m_dir = std::make_unique<test::TempDir>("tw-map-position"); }

    void anNmeaRecordingCentresTheMapAndShowsTheDot() {
        const auto file = m_dir->path() / "paris.nmea";
        QVERIFY(fixtures::writeNmea(file.string(), 48.8566, 2.3522));
        auto store = storeWithSource("nmea:" + QByteArray::fromStdString(file.string()));
        expectCentredOn(*store, 48.8566, 2.3522, "Paris");

        WorldMapItem map;
        map.setSize({1000, 700});
        map.setStore(store.get());
        QVERIFY(map.hasPosition());
        // The dot is where Paris is drawn: the middle of the view.
        QCOMPARE(map.positionPoint().toPoint(), QPoint(500, 350));
    }

    void aSourceThatCannotBeReadFallsBackToTheTimeZone() {
        QCOMPARE(qgetenv("TZ"), QByteArray("Asia/Tokyo"));
        auto store = storeWithSource("nmea:" + QByteArray::fromStdString((m_dir->path() / "missing.nmea").string()));
        const auto [latitude, longitude] = LocationManager::timeZoneLocations().at("Asia/Tokyo");
        expectCentredOn(*store, latitude, longitude, "Tokyo");
        WorldMapItem map;
        map.setStore(store.get());
        QVERIFY(!map.hasPosition()); // no position, no dot
    }
};

QTEST_MAIN(MapPositionTest)
#include "MapPositionTest.moc"
