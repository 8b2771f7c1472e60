// Screenshot states of the exfiltration map: the main window on its "Exfiltration" screen over the app's real
// location store, fed a geo log and an NMEA recording of the computer's position.

#include "tools/screenshots/MapStates.h"

#include "Tarnwick/screens/map/MapScreen.h"
#include "Tarnwick/screens/map/WorldMapItem.h"
#include "Tarnwick/stores/LocationManager.h"
#include "tools/screenshots/MapFixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace tw::screenshots {

namespace {

const char* kMapQml = R"QML(
import QtQuick
import Tarnwick.App
import Tarnwick.Monitoring
MainWindow {
    Component.onCompleted: mainApp.selectedView = ViewSelection.Exfiltration
}
)QML";

QString container() { return QString::fromLocal8Bit(qgetenv("TARNWICK_CONTAINER_ROOT")); }

// The map's position source: an NMEA recording at the coordinate, or one that cannot be read (no position: the
// store falls back to the time zone).
void positionAt(double latitude, double longitude) {
    const QString file = QDir(container()).filePath(QStringLiteral("position.nmea"));
    fixtures::writeNmea(file.toStdString(), latitude, longitude);
    qputenv(app::kPositionSourceEnv, ("nmea:" + file).toLocal8Bit());
}
void noPosition() {
    qputenv(app::kPositionSourceEnv, ("nmea:" + QDir(container()).filePath(QStringLiteral("none.nmea"))).toLocal8Bit());
}

app::WorldMapItem* worldMap(QObject* root) { return root->findChild<app::WorldMapItem*>(QStringLiteral("worldMap")); }

void showRegion(double latitude, double longitude, double latitudeDelta, double longitudeDelta) {
    app::LocationManager::shared().setRegion({latitude, longitude, latitudeDelta, longitudeDelta});
}

// Each city's pin must be drawn in the pin colour over its projected point: the disc's ring between the image and
// the edge, 12 pixels below the centre. A mismatch fails the state.
void checkCityPins(QObject* root) {
    auto* map = worldMap(root);
    auto* window = map->window();
    const QImage shot = window->grabWindow();
    const qreal dpr = shot.devicePixelRatio();
    const QColor want = map->pinColor();
    int wrong = 0;
    for (const auto& city : fixtures::cities()) {
        const QPointF at = map->mapToScene(map->pointOf(city.latitude, city.longitude) + QPointF(0, 12));
        const QColor got = shot.pixelColor(int(at.x() * dpr), int(at.y() * dpr));
        const int distance = std::abs(got.red() - want.red()) + std::abs(got.green() - want.green()) +
                             std::abs(got.blue() - want.blue());
        if (distance > 24) {
            std::fprintf(stderr, "pin of %s: %s at (%.0f, %.0f), want %s\n", city.name, qPrintable(got.name()), at.x(),
                         at.y(), qPrintable(want.name()));
            ++wrong;
        }
    }
    if (wrong > 0) {
        std::fprintf(stderr, "%d pins are not drawn over their cities\n", wrong);
        std::fflush(stderr);
        std::_Exit(1);
    }
}

void whenRegionCame(int patienceMs, std::function<void()> then) {
    using app::LocationManager;
    const app::MapRegion start = app::MapRegion::fromDistances(
        LocationManager::kStartLatitude, LocationManager::kStartLongitude, LocationManager::kRegionMetres,
        LocationManager::kRegionMetres);
    if (LocationManager::shared().region() != start || patienceMs <= 0) {
        QTimer::singleShot(100, then);
        return;
    }
    QTimer::singleShot(50, [patienceMs, then] { whenRegionCame(patienceMs - 50, then); });
}

ScreenState mapState(const char* name, const char* description, std::function<void()> prepare,
                     std::function<void(QObject*)> then) {
    return {name, description,
            [prepare] {
                app::registerMapScreen();
                if (prepare) prepare();
            },
            kMapQml,
            [then](QQmlApplicationEngine&, QObject* root) {
                // The store's first region (the position, or the time zone's place) lands a tenth of a second
                // after the event loop turns, later on a busy start; the state's own steps come after it.
                whenRegionCame(5000, [then, root] {
                    if (then) then(root);
                });
            }};
}

} // namespace

std::vector<ScreenState> appendMapStates(const std::vector<ScreenState>& states) {
    std::vector<ScreenState> all = states;
    all.push_back(mapState("map-cities", "eight cities' pins at world zoom, checked pixel by pixel; position Paris",
                           [] {
                               fixtures::storeGeoLog(fixtures::cityGeoLog());
                               positionAt(48.8566, 2.3522);
                           },
                           [](QObject* root) {
                               showRegion(15, 10, 150, 360);
                               QTimer::singleShot(350, [root] { checkCityPins(root); });
                           }));
    all.push_back(mapState("map-label", "a tapped pin's address over Tokyo (IPv6, a wider label)",
                           [] {
                               fixtures::storeGeoLog(fixtures::cityGeoLog());
                               noPosition();
                           },
                           [](QObject* root) {
                               showRegion(30, 125, 40, 70);
                               QTimer::singleShot(200, [root] {
                                   auto* map = worldMap(root);
                                   map->tap(map->pointOf(35.6895, 139.6917));
                               });
                           }));
    all.push_back(mapState("map-europe", "Europe zoomed in, the computer in Geneva, Paris tapped",
                           [] {
                               fixtures::storeGeoLog(fixtures::cityGeoLog());
                               positionAt(46.2044, 6.1432);
                           },
                           [](QObject* root) {
                               showRegion(50, 8, 22, 34);
                               QTimer::singleShot(200, [root] {
                                   auto* map = worldMap(root);
                                   map->tap(map->pointOf(48.8566, 2.3522));
                               });
                           }));
    all.push_back(mapState("map-fallback", "no position, no pins: the time zone's place, 2,500 km across",
                           [] { noPosition(); }, nullptr));
    all.push_back(mapState("map-5000", "5,000 pins at world zoom", [] {
        fixtures::storeGeoLog(fixtures::geoLog(5000));
        noPosition();
    }, [](QObject*) { showRegion(15, 10, 150, 360); }));
    return all;
}

} // namespace tw::screenshots
