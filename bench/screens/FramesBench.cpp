// Frame times of the main window with a full event log, measured on screen under a virtual X server
// (bench/screens/run, release build, 1280 x 800). The app runs as it does installed (from a bundle tree of its
// own), over its real stores, with 10,000 events pushed into its event log and the alert panel shown:
//   scroll   the alert panel scrolls through the 10,000 events, one step per frame: each frame's time
//   event    a new event reaches the event log as the extension reports it: time until the frame that shows
//            it at the top of the panel
//   filter   the panel's filter changes: time until the frame that shows the new list
//   search   one keystroke in the events sheet's search over its 1,000 rows: time until the frame that shows
//            the matching rows
// Vertical sync is off, Qt's wait before it draws is none and the render loop is the basic one, so a frame's
// time is what it costs.

#include "Tarnwick/control/EventLogService.h"
#include "Tarnwick/screens/app/AppScene.h"
#include "Tarnwick/screens/monitoring/EventsViewModel.h"
#include "Tarnwick/screens/monitoring/RightBarViewModel.h"
#include "Tarnwick/screens/theme/ScreensEngine.h"
#include "bench/support/FrameBenchStart.h"
#include "tests/support/ScreensTestStart.h"
#include "tools/screenshots/Fixtures.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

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

void print(const char* name, const std::vector<double>& ms) {
    if (ms.empty()) {
        std::printf("%-8s no frames\n", name);
        return;
    }
    const Stats s = summarize(ms);
    std::printf("%-8s frames %5d  p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms  >16.7 ms %4d  >50 ms %3d\n", name, s.count,
                s.p50, s.p99, s.max, s.over16, s.over50);
    std::fflush(stdout);
}

// Measures steps one after another: each step changes the screen and names the condition that shows it done;
// its time runs from the change to the first frame after which the condition holds.
class Meter : public QObject {
public:
    struct Step {
        std::function<void()> change;
        std::function<bool()> done;
    };

    explicit Meter(QObject* parent) : QObject(parent) {}

    /// The part of each step's time spent in the change itself (before any frame).
    const std::vector<double>& changeTimes() const { return m_changeTimes; }

    /// Runs the steps on `window`: the window whose frames show them, `settleMs` apart.
    void run(QQuickWindow* window, std::vector<Step> steps, std::function<void(std::vector<double>)> finished,
             int settleMs = 40) {
        m_settleMs = settleMs;
        if (m_window) disconnect(m_window, &QQuickWindow::frameSwapped, this, nullptr);
        m_window = window;
        connect(window, &QQuickWindow::frameSwapped, this, [this] { onFrame(); });
        m_steps = std::move(steps);
        m_next = 0;
        m_times.clear();
        m_changeTimes.clear();
        m_finished = std::move(finished);
        QTimer::singleShot(0, this, [this] { startStep(); });
    }

private:
    void startStep() {
        if (m_next >= m_steps.size()) {
            auto finished = std::move(m_finished);
            m_measuring = false;
            finished(std::move(m_times));
            return;
        }
        m_measuring = true;
        m_clock.start();
        m_steps[m_next].change();
        m_changeTimes.push_back(double(m_clock.nsecsElapsed()) / 1e6);
        // Drawn after what the change posted to the main loop (the view models' deliveries), as Qt's own
        // wait before drawing (5 ms, set to none here) lets them go first.
        QMetaObject::invokeMethod(m_window, &QQuickWindow::update, Qt::QueuedConnection);
    }
    void onFrame() {
        if (!m_measuring) return;
        if (!m_steps[m_next].done()) {
            m_window->update(); // not shown yet: the next frame
            return;
        }
        m_times.push_back(double(m_clock.nsecsElapsed()) / 1e6);
        m_measuring = false;
        ++m_next;
        // The screen settles first (a list that goes back to the top draws once more), so that each step's
        // time is its own; scrolling, one step per frame, goes on at once.
        QTimer::singleShot(m_settleMs, this, [this] { startStep(); });
    }

    QQuickWindow* m_window = nullptr;
    int m_settleMs = 40;
    std::vector<Step> m_steps;
    std::size_t m_next = 0;
    bool m_measuring = false;
    QElapsedTimer m_clock;
    std::vector<double> m_times;
    std::vector<double> m_changeTimes;
    std::function<void(std::vector<double>)> m_finished;
};

QObject* child(QObject* item, const char* property) {
    return item->property(property).value<QObject*>();
}

QObject* inWindows(const char* name) {
    for (QWindow* w : QGuiApplication::topLevelWindows())
        if (QObject* found = w->findChild<QObject*>(QString::fromLatin1(name))) return found;
    return nullptr;
}

} // namespace

int main(int argc, char** argv) {
    tw::bench::startFrameTiming();
    QGuiApplication app(argc, argv);

    QCommandLineParser parser;
    QCommandLineOption eventsOption("events", "Events in the pushed log.", "n", "10000");
    QCommandLineOption framesOption("frames", "Scroll frames to measure.", "n", "900");
    QCommandLineOption changesOption("changes", "New events, filter changes and keystrokes to measure.", "n", "40");
    parser.addOptions({eventsOption, framesOption, changesOption});
    parser.addHelpOption();
    parser.process(app);
    const int eventCount = parser.value(eventsOption).toInt();
    const int scrollFrames = parser.value(framesOption).toInt();
    const int changes = parser.value(changesOption).toInt();

    // A container of its own with the pushed log, and no bus: nothing of this machine's is read or reached.
    QTemporaryDir container;
    tw::test::isolateIn(container.path());
    double newest = tw::fixtures::now() - 3600;
    tw::fixtures::storeAppEventLog(tw::fixtures::eventLog(eventCount, newest, 46 * 3600));
    tw::app::startAppObjects();

    QQmlApplicationEngine engine;
    tw::app::setUpScreensEngine(engine);
    engine.load(tw::app::mainWindowSource());
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    QObject* mainApp = child(window, "mainApp");
    mainApp->setProperty("showAlerts", true);
    QObject* alertView = child(child(mainApp, "rightBar"), "alertView");
    QObject* list = child(alertView, "list");
    auto* alerts = window->findChild<tw::app::RightBarViewModel*>();
    window->show();

    Meter meter(&app);
    std::vector<double> results;

    auto runSearch = [&] {
        QObject* dashboard = child(child(mainApp, "detail"), "item");
        QMetaObject::invokeMethod(dashboard, "openEvents", Q_ARG(QVariant, 0));
        QTimer::singleShot(500, &app, [&] {
            QObject* sheet = inWindows("statsView");
            auto* events = sheet ? sheet->findChild<tw::app::EventsViewModel*>() : nullptr;
            if (!events) {
                events = qobject_cast<tw::app::EventsViewModel*>(child(sheet, "eventsVM"));
            }
            QObject* searchBar = child(sheet, "searchBar");
            std::printf("search   over %d rows\n", events ? events->eventCount() : -1);
            const QStringList typed{"a", "ad", "ads", "ads.", "ads", "ad", "a", "", "p", "pi", "pix", "pi", "p", ""};
            std::vector<Meter::Step> steps;
            for (int i = 0; i < changes; ++i) {
                const QString text = typed[i % typed.size()];
                steps.push_back({[searchBar, text] { searchBar->setProperty("text", text); },
                                 [events, text] { return events && events->searchText() == text; }});
            }
            auto* sheetWindow = qobject_cast<QQuickItem*>(sheet)->window();
            meter.run(sheetWindow, std::move(steps), [&](std::vector<double> ms) {
                print("search", ms);
                print(" change", meter.changeTimes());
                app.quit();
            });
        });
    };
    auto runFilter = [&] {
        list->setProperty("contentY", 0);
        const int types[] = {int(tw::ThreatType::Advertising), -1, int(tw::ThreatType::Phishing), -1,
                             int(tw::ThreatType::Profiling),   -1, int(tw::ThreatType::BotNet),   -1};
        std::vector<Meter::Step> steps;
        for (int i = 0; i < changes; ++i) {
            const int type = types[i % 8];
            steps.push_back(
                {[alertView, type] { QMetaObject::invokeMethod(alertView, "chooseFilter", Q_ARG(QVariant, type)); },
                 [alerts, type] { return alerts->selectedThreatType() == type; }});
        }
        meter.run(window, std::move(steps), [&](std::vector<double> ms) {
            print("filter", ms);
            print(" change", meter.changeTimes());
            runSearch();
        });
    };
    auto runEvents = [&] {
        std::vector<Meter::Step> steps;
        for (int i = 0; i < changes; ++i) {
            auto id = std::make_shared<std::string>();
            steps.push_back({[&newest, id] {
                                 newest += 1;
                                 tw::EventLog e = tw::fixtures::eventLog(1, newest, 1, unsigned(newest))[0];
                                 *id = e.id;
                                 tw::app::EventLogService::shared().addEvent(e);
                             },
                             [alerts, id] { return alerts->filteredEventId(0) == QString::fromStdString(*id); }});
        }
        meter.run(window, std::move(steps), [&](std::vector<double> ms) {
            print("event", ms);
            print(" change", meter.changeTimes());
            runFilter();
        });
    };
    QTimer::singleShot(1500, &app, [&] {
        std::printf("alert panel: %d events\n", alerts->eventCount());
        std::vector<Meter::Step> steps;
        for (int i = 0; i < scrollFrames; ++i) {
            steps.push_back(
                {[list] {
                     const double y = list->property("contentY").toDouble();
                     const double end = list->property("contentHeight").toDouble() +
                                        list->property("originY").toDouble() - list->property("height").toDouble();
                     list->setProperty("contentY", y + 37 > end ? list->property("originY").toDouble() : y + 37);
                 },
                 [] { return true; }});
        }
        meter.run(
            window, std::move(steps),
            [&](std::vector<double> ms) {
                print("scroll", ms);
                runEvents();
            },
            0);
    });
    return app.exec();
}
