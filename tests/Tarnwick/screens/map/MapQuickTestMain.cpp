// Qt Quick Test runner of the exfiltration map: each tst_*.qml under quick/ gets `mapFixtures`, a real location
// store over a suite in a temporary directory whose geo log the test writes, with a position source that never
// answers (so the map stays where the test puts it).

#include "Tarnwick/screens/theme/ScreensEngine.h"
#include "Tarnwick/stores/LocationManager.h"
#include "platform/defaults/DefaultsSuite.h"
#include "shared/JsonCoding.h"
#include "shared/SharedDefaults.h"
#include "tests/support/ScreensTestStart.h"
#include "tests/support/SilentPositionSource.h"
#include "tests/support/TempDir.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include <memory>

class MapFixtures : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* store READ store CONSTANT)
public:
    MapFixtures() : m_dir("tw-map-quick") {
        m_suite = tw::platform::DefaultsSuite::openFile(m_dir.path() / "suite.json");
        tw::app::LocationManager::Parts parts;
        parts.groupDefaults = m_suite;
        parts.positionSource = [](QObject* parent) { return new tw::test::SilentPositionSource(parent); };
        m_store = std::make_unique<tw::app::LocationManager>(std::move(parts));
    }
    QObject* store() const { return m_store.get(); }

    /// Stores a geo log, each entry {address, latitude, longitude} (coordinates as the texts the extension
    /// writes), and reloads the store from it.
    Q_INVOKABLE void load(const QVariantList& entries) {
        std::vector<tw::GeoClass> log;
        for (const QVariant& v : entries) {
            const QVariantMap m = v.toMap();
            log.push_back(tw::GeoClass{.id = tw::UUID::random(),
                                       .ipAddress = m["address"].toString().toStdString(),
                                       .latitude = m["latitude"].toString().toStdString(),
                                       .longitude = m["longitude"].toString().toStdString()});
        }
        m_suite->set(tw::app::LocationManager::sharedDefaultsKey, tw::encodeList(log));
        m_store->reloadGeoLogs();
    }
    Q_INVOKABLE void setRegion(double latitude, double longitude, double latitudeDelta, double longitudeDelta) {
        m_store->setRegion({latitude, longitude, latitudeDelta, longitudeDelta});
    }
    /// Reloads the store from the log it has.
    Q_INVOKABLE void reload() { m_store->reloadGeoLogs(); }

private:
    tw::test::TempDir m_dir;
    std::shared_ptr<tw::platform::DefaultsSuite> m_suite;
    std::unique_ptr<tw::app::LocationManager> m_store;
};

class MapTestSetup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() { tw::test::startScreens("com.tarnwick.macos.agent"); }
    void qmlEngineAvailable(QQmlEngine* engine) {
        tw::app::setUpScreensEngine(*engine);
        m_fixtures = std::make_unique<MapFixtures>();
        engine->rootContext()->setContextProperty(QStringLiteral("mapFixtures"), m_fixtures.get());
    }
    void cleanupTestCase() { m_fixtures.reset(); }

private:
    std::unique_ptr<MapFixtures> m_fixtures;
};

QUICK_TEST_MAIN_WITH_SETUP(map, MapTestSetup)
#include "MapQuickTestMain.moc"
