// The staged TarnwickHelper program over the whole system: the real filter daemon in the e2e scene's namespace, a
// private session bus carrying the app's notifications, a virtual display and a stand-in for the panel's status
// notifier watcher. The helper follows the notification, the filter configuration, a killed and restarted daemon
// and a stopped one, and ends on the app's terminate.
//
// Over ten rounds it prints how long each change took to show: from writing the configuration to the helper's
// "Agent State" line, from the restart notification to the extension's answer, from SIGKILL to "Unprotected", and
// the longest wait of the helper's main loop while the daemon is stopped.

#include "Tarnwick/common/AppState.h"
#include "platform/filtermanager/FilterManager.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "tests/TarnwickHelper/HelperRun.h"
#include "tests/e2e/FilterScene.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/VirtualDisplay.h"

#include <QTime>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <future>
#include <sys/wait.h>

using namespace std::chrono_literals;
using tw::helper::test::waitForLog;

namespace {

constexpr int kRounds = 10;
constexpr const char* kMachServiceName = "Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter";

/// Milliseconds since midnight, local time: the clock of the log's time stamps.
qint64 nowOfDay() {
    return QTime::currentTime().msecsSinceStartOfDay();
}
/// The time stamp of a log line ("07:34:06.527 [info] ...") in milliseconds since midnight.
qint64 stampOf(const std::string& line) {
    return QTime::fromString(QString::fromStdString(line.substr(0, 12)), QStringLiteral("HH:mm:ss.zzz"))
        .msecsSinceStartOfDay();
}
qint64 since(qint64 start, const std::string& line) {
    qint64 d = stampOf(line) - start;
    if (d < -43200000) d += 86400000; // over midnight
    return d;
}

struct Figures {
    std::vector<qint64> values;
    void add(qint64 v) { values.push_back(v); }
    QString summary() const {
        if (values.empty()) return QStringLiteral("none");
        auto sorted = values;
        std::sort(sorted.begin(), sorted.end());
        QStringList all;
        for (auto v : values)
            all << QString::number(v);
        return QStringLiteral("median %1 ms, max %2 ms (%3)")
            .arg(sorted[sorted.size() / 2])
            .arg(sorted.back())
            .arg(all.join(QStringLiteral(", ")));
    }
};

} // namespace

class HelperWholeSystemTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (auto why = tw::e2e::FilterScene::unavailableReason()) QSKIP(why->c_str());
    }

    void theHelperFollowsTheWholeSystem() {
        tw::e2e::FilterScene scene;
        QVERIFY2(scene.ok(), scene.error().c_str());
        std::string why;
        auto display = tw::test::VirtualDisplay::start(&why);
        if (!display) QSKIP(why.c_str());
        auto session = tw::test::PrivateBus::start(&why);
        QVERIFY2(session, why.c_str());
        auto watcher =
            tw::test::ChildProcess::start({TW_SNI_WATCHER}, {{"DBUS_SESSION_BUS_ADDRESS", session->address()}});
        QVERIFY2(watcher && watcher->waitFor("ready", 30s), "the watcher stand-in did not start in 30 s");

        // Running with the configuration off, then switched on as the app's Start does.
        pid_t daemon = scene.startDaemon({}, false);
        QVERIFY(daemon > 0);
        auto helper =
            tw::helper::test::startHelper({TW_HELPER_PROGRAM, display->display(), session->address(),
                                           scene.busAddress(), (scene.directory() / "helper-containers").string()});
        QVERIFY2(helper && waitForLog(*helper, "Tarnwick Helper launched"), "the helper did not start in 30 s");
        QVERIFY2(watcher->waitFor("registered ", 30s), "the tray icon did not register in 30 s");

        tw::platform::DistributedNotificationCenter app(session->address());
        auto post = [&app](bool running, bool restart, bool terminate) {
            app.post("TarnwickHelper", tw::app::AppState{running, restart, terminate}.jsonString());
            app.flush();
        };
        tw::platform::FilterManager manager(tw::platform::BusAddress::at(scene.busAddress()), kMachServiceName);
        auto writeConfiguration = [&manager](bool enabled) {
            std::promise<std::optional<tw::platform::FilterManagerError>> loaded, saved;
            manager.loadFromPreferences([&](auto error) { loaded.set_value(error); });
            if (auto error = loaded.get_future().get()) return false;
            // As the app's start and stop write it.
            manager.setEnabled(enabled);
            if (enabled) {
                manager.setProviderConfiguration(tw::platform::FilterProviderConfiguration{true, true});
            } else {
                manager.setProviderConfiguration(std::nullopt);
            }
            manager.saveToPreferences([&](auto error) { saved.set_value(error); });
            return !saved.get_future().get().has_value();
        };

        // On a failure, what the helper and the daemon said.
        struct Dump {
            tw::test::ChildProcess& helper;
            tw::e2e::FilterScene& scene;
            ~Dump() {
                if (!QTest::currentTestFailed()) return;
                for (const auto& l : helper.linesStartingWith(""))
                    qWarning("helper: %s", l.c_str());
                qWarning("daemon: %s", scene.daemonLog().c_str());
            }
        } dump{*helper, scene};

        QVERIFY(writeConfiguration(true));
        // The app tells the helper once the filter runs; on a busy machine the daemon may take seconds to get there.
        QVERIFY2(tw::e2e::FilterScene::waitUntil(
                     [&scene] { return scene.daemonLog().find("Agent: Starting filter") != std::string::npos; }),
                 "the daemon did not start filtering in 30 s");
        post(true, true, false);
        QVERIFY2(waitForLog(*helper, "Initial State Changed: 1"), "the helper did not connect and ask in 30 s");
        QVERIFY(waitForLog(*helper, "Helper: Showing Protected"));

        // How many lines hold `text` so far; the next one after those.
        auto count = [&helper](const std::string& text) {
            std::size_t n = 0;
            for (const auto& l : helper->linesStartingWith(""))
                n += l.find(text) != std::string::npos;
            return n;
        };
        auto next = [&helper](const std::string& text, std::size_t seen) {
            return waitForLog(*helper, text, 30s, seen + 1);
        };
        // The longest answer of the helper's main loop (its tray item's Status) over `ms` milliseconds.
        auto longestAnswer = [&watcher](int ms) -> qint64 {
            qint64 longest = 0;
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < ms) {
                watcher->send("status");
                auto answer = watcher->waitFor("status ", 30s);
                if (!answer) return -1;
                longest = std::max<qint64>(longest, std::stoll(answer->substr(answer->rfind(' ') + 1)));
                QTest::qWait(20);
            }
            return longest;
        };

        Figures configurationOff, configurationOn, restartToAnswer, killToUnprotected, restartedToProtected;
        for (int round = 1; round <= kRounds; ++round) {
            // The configuration, written as the app writes it.
            std::size_t seen = count("Helper: Agent State: 0");
            qint64 start = nowOfDay();
            QVERIFY(writeConfiguration(false));
            auto line = next("Helper: Agent State: 0", seen);
            QVERIFY2(line, "the helper did not hear that the filter stopped");
            configurationOff.add(since(start, *line));
            QVERIFY(waitForLog(*helper, "Helper: Showing Unprotected", 30s, 2 * round - 1));

            seen = count("Helper: Agent State: 1");
            start = nowOfDay();
            QVERIFY(writeConfiguration(true));
            line = next("Helper: Agent State: 1", seen);
            QVERIFY2(line, "the helper did not hear that the filter started");
            configurationOn.add(since(start, *line));
            QVERIFY(waitForLog(*helper, "Helper: Showing Protected", 30s, 2 * round));

            // The app's restart notification: a new connection, registered and asked.
            seen = count("Initial State Changed: 1");
            start = nowOfDay();
            post(true, true, false);
            line = next("Initial State Changed: 1", seen);
            QVERIFY2(line, "no answer of the extension after the restart notification");
            restartToAnswer.add(since(start, *line));

            // The daemon crashes: the helper must stop saying "Protected" at once.
            start = nowOfDay();
            ::kill(daemon, SIGKILL);
            line = waitForLog(*helper, "Helper: Showing Unprotected", 30s, 2 * round);
            QVERIFY2(line, "the helper went on showing Protected after the daemon was killed");
            killToUnprotected.add(since(start, *line));
            ::waitpid(daemon, nullptr, 0);

            // Started again: shown as protected again without any notification of the app.
            start = nowOfDay();
            daemon = scene.startDaemon({}, false); // it finds its configuration on and starts filtering
            QVERIFY(daemon > 0);
            line = waitForLog(*helper, "Helper: Showing Protected", 60s, 2 * round + 1);
            QVERIFY2(line, "the helper did not show the restarted daemon as protecting");
            restartedToProtected.add(since(start, *line));
        }

        // A stopped daemon: the helper's calls hang until their timeout; its main loop keeps answering the panel
        // as it does with the daemon running.
        const qint64 runningMicros = longestAnswer(3000);
        QVERIFY2(runningMicros >= 0, "the helper's tray item did not answer");
        ::kill(daemon, SIGSTOP);
        post(true, true, false);
        const qint64 longestMicros = longestAnswer(12000);
        QVERIFY2(longestMicros >= 0, "the helper's tray item did not answer while the daemon was stopped");
        QVERIFY2(waitForLog(*helper, "Failed to register client with agent: ", 30s), "the registration did not end");
        QVERIFY2(waitForLog(*helper, "Error creating provider proxy: ", 30s), "the state request did not end");
        ::kill(daemon, SIGCONT);

        qInfo("configuration off -> \"Helper: Agent State: 0\": %s", qPrintable(configurationOff.summary()));
        qInfo("configuration on -> \"Helper: Agent State: 1\": %s", qPrintable(configurationOn.summary()));
        qInfo("restart notification -> \"Initial State Changed: 1\": %s", qPrintable(restartToAnswer.summary()));
        qInfo("SIGKILL -> \"Unprotected\": %s", qPrintable(killToUnprotected.summary()));
        qInfo("daemon started again -> \"Protected\": %s", qPrintable(restartedToProtected.summary()));
        qInfo("longest main-loop answer while the daemon was stopped: %.1f ms (running: %.1f ms)",
              longestMicros / 1000.0, runningMicros / 1000.0);

        post(false, false, true);
        QVERIFY2(waitForLog(*helper, "Tarnwick Helper terminated"),
                 "the terminate notification did not end the helper");
        const int status = helper->wait(30s);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }
};

QTEST_GUILESS_MAIN(HelperWholeSystemTest)
#include "HelperWholeSystemTest.moc"
