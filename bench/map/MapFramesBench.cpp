// Frame times of the exfiltration map, measured on screen under a virtual X server (bench/map/run, 1280 x 800),
// over the app's real location store with a geo log of --pins records:
//   load     reading world.bin from the program's resources (the median of 20 reads)
//   first    from showing the window to its first frame, the pins already in the store
//   drag     a drag of 2,000 pixels, 10 pixels a frame, as mouse events: the interval between frames
//   zoom     the wheel from zoom 1 (or the least the window allows) to 8 and back, a tenth of a level a frame
// Vertical sync is off, Qt's wait before it draws is none and the render loop is the basic one, so a frame's
// time is what it costs.

#include "Tarnwick/screens/app/AppScene.h"
#include "Tarnwick/screens/map/MapScreen.h"
#include "Tarnwick/screens/map/WorldData.h"
#include "Tarnwick/screens/map/WorldMapItem.h"
#include "Tarnwick/screens/theme/ScreensEngine.h"
#include "Tarnwick/stores/LocationManager.h"
#include "bench/support/FrameBenchStart.h"
#include "tests/support/ScreensTestStart.h"
#include "tools/screenshots/MapFixtures.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

const char* kWindowQml = R"QML(
import QtQuick
import Tarnwick.Map
Window {
    width: 1280; height: 800
    MapView { anchors.fill: parent; manager: MapScreen.manager }
}
)QML";

void print(const char* name, std::vector<double> ms) {
    if (ms.empty()) {
        std::printf("%-6s no frames\n", name);
        return;
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))]; };
    std::printf("%-6s frames %4zu  p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms\n", name, ms.size(), at(0.5), at(0.99),
                ms.back());
    std::fflush(stdout);
}

// Frame intervals while `step` runs once per frame for `count` frames.
class FrameScript : public QObject {
public:
    FrameScript(QQuickWindow* window, QObject* parent) : QObject(parent), m_window(window) {
        connect(window, &QQuickWindow::frameSwapped, this, [this] { onFrame(); });
    }
    void run(int count, std::function<void(int)> step, std::function<void(std::vector<double>)> done) {
        m_count = count;
        m_step = std::move(step);
        m_done = std::move(done);
        m_index = -1;
        m_times.clear();
        m_window->update();
    }

private:
    void onFrame() {
        if (!m_step) return;
        if (m_index >= 0) m_times.push_back(double(m_clock.nsecsElapsed()) / 1e6);
        m_clock.start();
        if (++m_index >= m_count) {
            auto done = std::move(m_done);
            m_step = nullptr;
            done(std::move(m_times));
            return;
        }
        m_step(m_index);
        m_window->update();
    }

    QQuickWindow* m_window;
    int m_count = 0;
    int m_index = -1;
    std::function<void(int)> m_step;
    std::function<void(std::vector<double>)> m_done;
    std::vector<double> m_times;
    QElapsedTimer m_clock;
};

void send(QQuickWindow* window, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    QMouseEvent e(type, at, window->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                  Qt::NoModifier);
    QCoreApplication::sendEvent(window, &e);
}

void wheel(QQuickWindow* window, QPointF at, int angle) {
    QWheelEvent e(at, window->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(window, &e);
}

} // namespace

int main(int argc, char** argv) {
    tw::bench::startFrameTiming();
    QGuiApplication app(argc, argv);

    QCommandLineParser parser;
    QCommandLineOption pinsOption("pins", "Records in the geo log.", "n", "5000");
    parser.addOptions({pinsOption});
    parser.addHelpOption();
    parser.process(app);
    const int pins = parser.value(pinsOption).toInt();

    // A container of its own, no bus and no position: nothing of this machine's is read or reached.
    QTemporaryDir container;
    tw::test::isolateIn(container.path());
    qputenv(tw::app::kPositionSourceEnv, ("nmea:" + container.filePath("none.nmea")).toLocal8Bit());
    if (pins > 0) tw::fixtures::storeGeoLog(tw::fixtures::geoLog(pins));
    tw::app::startAppObjects();
    tw::app::registerMapScreen();

    {
        std::vector<double> reads;
        for (int i = 0; i < 20; ++i) {
            QElapsedTimer clock;
            clock.start();
            QFile file(QStringLiteral(":/tarnwick/map/world.bin"));
            file.open(QIODevice::ReadOnly);
            const QByteArray bytes = file.readAll();
            auto world = tw::map::WorldData::parse(
                std::span(reinterpret_cast<const std::byte*>(bytes.constData()), std::size_t(bytes.size())));
            reads.push_back(double(clock.nsecsElapsed()) / 1e6);
            if (!world) return 1;
        }
        std::sort(reads.begin(), reads.end());
        std::printf("load   world.bin %.2f ms (median of 20)\n", reads[reads.size() / 2]);
    }

    // The store with its pins before the window comes.
    auto& store = tw::app::LocationManager::shared();
    QElapsedTimer wait;
    wait.start();
    while (store.mapLocationPins().size() < pins && wait.elapsed() < 30000)
        QCoreApplication::processEvents();
    if (store.mapLocationPins().size() < pins) {
        std::fprintf(stderr, "map bench: the store has %lld of %d pins after 30 s\n",
                     (long long)store.mapLocationPins().size(), pins);
        return 1;
    }
    // The time-zone fallback lands before the window comes.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300)
        QCoreApplication::processEvents();

    QQmlApplicationEngine engine;
    tw::app::setUpScreensEngine(engine);
    engine.loadData(kWindowQml);
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    auto* map = window->findChild<tw::app::WorldMapItem*>(QStringLiteral("worldMap"));
    std::printf("pins   %d in the store, %d on the map\n", int(store.mapLocationPins().size()), map->pinCount());

    QElapsedTimer first;
    bool firstSeen = false;
    QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&] {
        if (firstSeen) return;
        firstSeen = true;
        std::printf("first  frame %.1f ms after show\n", double(first.nsecsElapsed()) / 1e6);
        std::fflush(stdout);
    });
    first.start();
    window->setPosition(0, 0);
    window->show();

    FrameScript script(window, &app);
    const QPointF centre(640, 400);
    auto runZoom = [&] {
        // From zoom 1 (or the least the window allows) to 8 and back, a tenth of a level each frame; a wheel notch
        // is half a level (angle 120), so a tenth is 24.
        map->zoomAbout(centre, std::exp2(1 - map->zoom()));
        const int up = int(std::round((8 - map->zoom()) * 10));
        script.run(
            2 * up, [&, up](int i) { wheel(window, centre, i < up ? 24 : -24); },
            [&](std::vector<double> times) {
                print("zoom", std::move(times));
                app.quit();
            });
    };
    auto runDrag = [&] {
        map->zoomAbout(centre, std::exp2(3 - map->zoom())); // a continent across the window
        send(window, QEvent::MouseButtonPress, centre, Qt::LeftButton);
        script.run(
            201, [&](int i) { send(window, QEvent::MouseMove, centre - QPointF(10.0 * (i + 1), 0), Qt::LeftButton); },
            [&](std::vector<double> times) {
                send(window, QEvent::MouseButtonRelease, centre - QPointF(2010, 0), Qt::NoButton);
                print("drag", std::move(times));
                runZoom();
            });
    };
    QTimer::singleShot(1000, &app, runDrag);
    QTimer::singleShot(120000, &app, [] {
        std::fprintf(stderr, "map bench: not finished after 120 s\n");
        QCoreApplication::exit(1);
    });
    return app.exec();
}
