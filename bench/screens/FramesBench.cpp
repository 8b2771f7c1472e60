// Frame times of the alert panel with a full event log, measured on screen (run under a virtual X server by
// bench/screens/run, release build):
//   scroll   the panel scrolls through 10,000 events, one step per frame: each frame's time
//   event    a new event arrives while 10,000 are listed: time from its arrival to the frame that shows it
//   filter   the filter changes while 10,000 are listed: time from the choice to the frame that shows it
// Vertical sync is off, so a frame's time is what it costs, not the display's rate.

#include "Tarnwick/screens/monitoring/RightBarViewModel.h"
#include "Tarnwick/screens/theme/ScreensEngine.h"
#include "Tarnwick/screens/theme/ThemeManager.h"
#include "shared/SharedDefaults.h"
#include "tools/screenshots/Fixtures.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSurfaceFormat>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

const char* kScene = R"QML(
import QtQuick
import QtQuick.Controls
import Tarnwick.Theme
import Tarnwick.Monitoring

ApplicationWindow {
    id: window
    width: 1280; height: 800
    color: ThemeManager.colors.windowBackground
    Component.onCompleted: ThemeManager.applyPalette(window)
    readonly property var list: bar.alertView.list
    readonly property var alerts: bar.alertView
    RightBar { id: bar; anchors.right: parent.right; height: parent.height; width: 300; panelVisible: true; vm: alertModel }
}
)QML";

struct Stats {
    double p50, p99, max;
    int over16, over50, count;
};

Stats summarize(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))]; };
    Stats s{at(0.5), at(0.99), ms.back(), 0, 0, int(ms.size())};
    for (double m : ms) {
        s.over16 += m > 16.7;
        s.over50 += m > 50;
    }
    return s;
}

void print(const char* name, const Stats& s) {
    std::printf("%-8s frames %5d  p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms  >16.7 ms %4d  >50 ms %3d\n", name, s.count,
                s.p50, s.p99, s.max, s.over16, s.over50);
}

} // namespace

int main(int argc, char** argv) {
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setSwapInterval(0);
    QSurfaceFormat::setDefaultFormat(format);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication app(argc, argv);
    tw::setMainBundleIdentifier("com.tarnwick.macos.agent");

    QCommandLineParser parser;
    QCommandLineOption eventsOption("events", "Events in the log.", "n", "10000");
    QCommandLineOption framesOption("frames", "Scroll frames to measure.", "n", "900");
    QCommandLineOption changesOption("changes", "New events and filter changes to measure.", "n", "40");
    parser.addOptions({eventsOption, framesOption, changesOption});
    parser.addHelpOption();
    parser.process(app);
    const int eventCount = parser.value(eventsOption).toInt();
    const int scrollFrames = parser.value(framesOption).toInt();
    const int changes = parser.value(changesOption).toInt();

    auto* theme = new tw::app::ThemeManager(nullptr, &app);
    tw::app::ThemeManager::setShared(theme);
    tw::app::RightBarViewModel model;
    std::vector<tw::EventLog> log = tw::fixtures::eventLog(eventCount, 1797116742, 2 * 86400);
    model.receive(log);

    {
        // The model's part of a filter change, before any view follows it.
        std::vector<double> alone;
        for (int i = 0; i < 16; ++i) {
            QElapsedTimer c;
            c.start();
            model.setSelectedThreatType(i % 2 ? -1 : int(tw::ThreatType::Advertising) + i % 5);
            alone.push_back(double(c.nsecsElapsed()) / 1e6);
        }
        model.setSelectedThreatType(-1);
        print(" filter model", summarize(alone));
    }

    QQmlApplicationEngine engine;
    tw::app::setUpScreensEngine(engine);
    engine.rootContext()->setContextProperty("alertModel", &model);
    engine.loadData(kScene);
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    QObject* list = window->property("list").value<QObject*>();
    QObject* alerts = window->property("alerts").value<QObject*>();
    window->show();

    // One measured step per frame: `step` changes the screen, the time runs until the frame that shows it.
    QElapsedTimer clock;
    std::vector<double> times;
    std::vector<double> modelTimes; // the part of an event's time spent in the view model
    std::function<bool(int)> step;
    int remaining = 0;
    std::function<void()> next;
    std::function<void()> finished;
    QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&] {
        if (!step) return;
        if (clock.isValid()) times.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (remaining-- <= 0) {
            step = nullptr;
            clock.invalidate();
            QTimer::singleShot(0, &app, finished);
            return;
        }
        // Changes are made from the event loop, as a list or a click would make them.
        QTimer::singleShot(0, &app, [&] {
            clock.start();
            step(remaining);
            window->update();
        });
    });
    auto measure = [&](int count, std::function<bool(int)> change, std::function<void()> then) {
        times.clear();
        remaining = count;
        step = std::move(change);
        clock.invalidate();
        finished = std::move(then);
        window->update();
    };

    double newest = 1797116742;
    int filterIndex = 0;
    const int filterTypes[] = {int(tw::ThreatType::Advertising), -1, int(tw::ThreatType::Phishing), -1,
                               int(tw::ThreatType::Profiling), -1, int(tw::ThreatType::BotNet), -1};
    auto runFilter = [&] {
        list->setProperty("contentY", 0);
        measure(changes, [&](int) {
            QMetaObject::invokeMethod(alerts, "chooseFilter", Q_ARG(QVariant, filterTypes[filterIndex++ % 8]));
            return true;
        }, [&] {
            print("filter", summarize(times));
            app.quit();
        });
    };
    auto runEvents = [&] {
        QMetaObject::invokeMethod(alerts, "chooseFilter", Q_ARG(QVariant, -1));
        measure(changes, [&](int) {
            newest += 1;
            tw::EventLog e = tw::fixtures::eventLog(1, newest, 1, unsigned(newest))[0];
            log.push_back(e);
            QElapsedTimer modelClock;
            modelClock.start();
            model.receive(log);
            modelTimes.push_back(double(modelClock.nsecsElapsed()) / 1e6);
            return true;
        }, [&] {
            print("event", summarize(times));
            print(" model", summarize(modelTimes));
            runFilter();
        });
    };
    QTimer::singleShot(500, &app, [&] {
        const double stepPx = 37;
        measure(scrollFrames, [&](int) {
            const double y = list->property("contentY").toDouble();
            const double end = list->property("contentHeight").toDouble() - list->property("height").toDouble();
            list->setProperty("contentY", y + stepPx > end ? 0.0 : y + stepPx);
            return true;
        }, [&] {
            print("scroll", summarize(times));
            runEvents();
        });
    });
    return app.exec();
}
