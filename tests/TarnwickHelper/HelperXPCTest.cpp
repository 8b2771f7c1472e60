// The helper's client of the extension and its notification handling, against the real extension endpoint
// (AgentXPC, in a process of its own) on a private bus, with the app's notifications on a private session bus.
// This program runs as a copy named "TarnwickHelper", so the extension files it as the tray helper.

#include "TarnwickHelper/core/HelperXPC.h"
#include "TarnwickHelper/core/StatusManager.h"
#include "TarnwickHelper/core/TarnwickHelperApp.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "platform/xpc/XPCConnection.h"
#include "platform/xpc/XPCListener.h"
#include "tests/TarnwickHelper/AgentProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TempDir.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <fstream>
#include <unistd.h>

using namespace std::chrono_literals;
using tw::helper::HelperXPC;
using tw::helper::StatusManager;
using tw::helper::TarnwickHelperApp;

namespace {

// Upper bound in milliseconds for one wait. The waits end as soon as their condition holds, so the
// length costs time only when a test fails.
constexpr int kDeadlineMs = 30000;

// Path of the running program, which startAgent runs again in its agent role.
std::string selfPath() {
    char buffer[4096];
    // readlink adds no terminating null, so the returned length n marks the end of the text; a
    // failure gives -1 and thus an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

/// One helper as the program builds it, on the test's buses.
struct Helper {
    // The two addresses go to different members: `bus` to the client of the extension, `session`
    // to the notification center. The app gets pointers to the members and the quit handler
    // captures `this`, so a Helper has to stay where it was built.
    Helper(const std::string& bus, const std::string& session, std::optional<tw::platform::Bundle> bundle = {})
        : xpc(status, options(bus)), center(session),
          app({&xpc, &status, &center, std::move(bundle), [this] { ++quits; }, nullptr}) {}

    // Static because the initializer list calls it while the members are still being built. Only
    // the bus is replaced; the other options keep their defaults, so the pauses that the tests
    // measure are the default ones.
    static HelperXPC::Options options(const std::string& bus) {
        HelperXPC::Options o;
        o.bus = tw::platform::BusAddress::at(bus);
        return o;
    }

    // The order of these members matters: xpc is built from status, and app takes pointers to the
    // first three. Destruction runs in reverse, so app goes before what it points to.
    StatusManager status;
    HelperXPC xpc;
    tw::platform::DistributedNotificationCenter center;
    TarnwickHelperApp app;
    // Quit requests so far. The handler counts them and leaves the test process running.
    int quits = 0;
};

/// Owns the extension's name and answers agentState with a text of the test's choice (what the real extension
/// never sends).
class OddAgent : public tw::platform::AgentCommunication,
                 public tw::platform::XPCListenerDelegate,
                 public std::enable_shared_from_this<OddAgent> {
public:
    // The answer and the delegate are set before resume(), so the first call to arrive finds both.
    // The private constructor forces plain `new` here, and the shared_ptr is what lets
    // weak_from_this() work later.
    static std::shared_ptr<OddAgent> start(const std::string& bus, std::string answer) {
        std::shared_ptr<OddAgent> agent(new OddAgent);
        agent->m_answer = std::move(answer);
        agent->m_listener = std::make_unique<tw::platform::XPCListener>(tw::platform::BusAddress::at(bus),
                                                                        HelperXPC::kMachServiceName);
        agent->m_listener->setDelegate(agent.get());
        // A truthy result is a failure to listen. Dropping the shared_ptr then runs the
        // destructor, which can use m_listener because it is already set.
        if (agent->m_listener->resume()) return nullptr;
        return agent;
    }
    // The listener was given a raw pointer to this object as its delegate, so it is invalidated
    // before the members go away.
    ~OddAgent() override { m_listener->invalidate(); }

    void registerClientWith(const std::string&, std::function<void()> reply) override { reply(); }
    void updateSharedDefaultsWith(tw::platform::PropertyDictionary, tw::platform::DefaultsUpdateReply reply) override {
        reply(false, "odd");
    }
    void updateGeoDefaults(std::function<void(std::optional<std::string>)> reply) override { reply(std::nullopt); }
    // Counts after replying: a test that sees answered at 1 knows that the reply has already been
    // made.
    void agentState(std::function<void(std::string)> reply) override {
        reply(m_answer);
        ++answered;
    }
    void reloadCloud(std::function<void()> reply) override { reply(); }
    // The connection gets a weak reference to the agent and so does not keep it alive; the test's
    // shared_ptr decides its lifetime.
    bool shouldAcceptNewConnection(const std::shared_ptr<tw::platform::XPCConnection>& connection) override {
        connection->setExportedObject(weak_from_this());
        return true;
    }
    // Atomic so that the test can poll it from the main thread while calls are being answered.
    std::atomic<int> answered{0};

private:
    OddAgent() = default;
    std::string m_answer;
    std::unique_ptr<tw::platform::XPCListener> m_listener;
};

} // namespace

// Each test builds its own Helper, drives it with post(), and judges it by its status, its log and
// what the extension reports. init() and cleanup() give every test new buses, so no registration
// or name is carried from one to the next. The extension runs only in tests that call
// startAgent().
class HelperXPCTest : public QObject {
    Q_OBJECT

    std::unique_ptr<tw::test::PrivateBus> m_bus;     // where the extension is
    std::unique_ptr<tw::test::PrivateBus> m_session; // where the app's notifications go
    tw::test::TempDir m_dir{"tw-helper-xpc"};
    // Null while no extension runs; stopAgent() puts it back to null.
    std::unique_ptr<tw::test::ChildProcess> m_agent;
    // Stands in for the app as the sender of notifications. It is tied to the address of m_session
    // and is therefore rebuilt with it.
    std::unique_ptr<tw::platform::DistributedNotificationCenter> m_poster;

    // Runs this same program with "--agent", which main() hands to runAgentIfAsked(). It waits for
    // the "ready" line, so a test that goes on can count on the extension listening; `active`
    // picks the state it will report.
    void startAgent(bool active) {
        m_agent = tw::test::ChildProcess::start(
            {selfPath(), "--agent", m_bus->address(), (m_dir.path() / "agent").string(), active ? "active" : "idle"});
        QVERIFY2(m_agent, "the extension endpoint did not start");
        QVERIFY2(m_agent->waitFor("ready", 30s), "the extension endpoint was not listening after 30 s");
    }
    // Returns what follows `answer` on the extension's line: "ok" alone gives an empty string,
    // while "clients" gives the list with its leading space. After 30 s without an answer the
    // result is a text that names the command, so a comparison fails readably.
    std::string ask(const std::string& command, const std::string& answer) {
        m_agent->send(command);
        return m_agent->waitFor(answer, 30s).value_or("(no answer to " + command + ")");
    }
    // Does nothing without an extension, so cleanup() can call it after every test. SIGCONT
    // resumes a process that a test left stopped. SIGKILL cannot be caught, so the extension has
    // no chance to close its connections itself, which lets this serve as a crash too.
    void stopAgent() {
        if (!m_agent) return;
        m_agent->signal(SIGCONT);
        m_agent->signal(SIGKILL);
        m_agent->wait();
        m_agent.reset();
    }

    /// Posts the object as the app does and waits until the helper has handled it.
    void post(Helper& helper, const std::optional<std::string>& object) {
        // The spy is set up before the post so that the signal cannot be missed.
        QSignalSpy handled(&helper.app, &TarnwickHelperApp::notificationHandled);
        m_poster->post(tw::helper::kHelperNotificationName, object);
        QVERIFY2(handled.wait(kDeadlineMs), "the notification did not reach the helper in 30 s");
    }
    static std::string appState(bool running, bool restart, bool terminate) {
        return tw::app::AppState{running, restart, terminate}.jsonString();
    }
    /// Waits for a line of the helper's log while the main loop runs.
    static bool logged(const tw::testsupport::LogCapture& log, const std::string& line, int count = 1) {
        QElapsedTimer t;
        t.start();
        // `count` is a total since the capture began, not a number of new lines: to wait for a
        // second occurrence, pass 2.
        while (log.count(line) < count && t.elapsed() < kDeadlineMs)
            QTest::qWait(10);
        return log.count(line) >= count;
    }
    // Like logged(), for messages whose end varies, such as those that carry an error text.
    static bool loggedPrefix(const tw::testsupport::LogCapture& log, const std::string& prefix) {
        QElapsedTimer t;
        t.start();
        while (log.startingWith(prefix).empty() && t.elapsed() < kDeadlineMs)
            QTest::qWait(10);
        return !log.startingWith(prefix).empty();
    }

private slots:
    void init() {
        std::string why;
        m_bus = tw::test::PrivateBus::start(&why);
        if (!m_bus) QSKIP(why.c_str());
        m_session = tw::test::PrivateBus::start(&why);
        if (!m_session) QSKIP(why.c_str());
        m_poster = std::make_unique<tw::platform::DistributedNotificationCenter>(m_session->address());
    }
    // The users of the buses go before the buses: first the extension, then the poster. The helper
    // is local to its test and is gone by now.
    void cleanup() {
        stopAgent();
        m_poster.reset();
        m_session.reset();
        m_bus.reset();
    }

    void startLogsTheVersionAndMakesNoBusCall() {
        const auto bundleDir = m_dir.path() / "TarnwickHelper.app";
        std::filesystem::create_directories(bundleDir / "Contents");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the bundle is read.
        std::ofstream(bundleDir / "Contents/Info.json") << R"({"CFBundleShortVersionString": "2.1.4"})";
        tw::testsupport::LogCapture log;
        Helper helper(m_bus->address(), m_session->address(), tw::platform::Bundle::atPath(bundleDir));
        QVERIFY(helper.app.start());
        // Compares the whole log, so one additional line at start fails the test as well.
        QCOMPARE(log.lines(),
                 (std::vector<std::string>{"Tarnwick Helper Started...", "Version: 2.1.4 (\xE2\x9A\xA0\xEF\xB8\x8F)"}));
        // Gives an unwanted connection time to appear before the check that there is none.
        QTest::qWait(100);
        QVERIFY(!helper.xpc.hasConnection());
        QCOMPARE(helper.status.status(), false);
    }

    void notifications_data() {
        QTest::addColumn<bool>("hasObject");
        QTest::addColumn<QString>("object");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("restart");
        QTest::addColumn<bool>("terminate");
        for (int flags = 0; flags < 8; ++flags) {
            // Each bit of `flags` is one field: 5 is binary 101, so running and terminate are true
            // and restart is false. Eight values cover every combination.
            const bool running = flags & 1, restart = flags & 2, terminate = flags & 4;
            const auto name = QStringLiteral("running %1 restart %2 terminate %3").arg(running).arg(restart).arg(terminate);
            QTest::newRow(qPrintable(name)) << true << QString::fromStdString(appState(running, restart, terminate))
                                            << true << running << restart << terminate;
        }
        QTest::newRow("no object") << false << QString() << false << false << false << false;
        QTest::newRow("not JSON") << true << "running" << false << false << false << false;
        QTest::newRow("a missing key") << true << R"({"running":true,"restart":true})" << false << false << false
                                       << false;
        // The text "false" must not be converted to a Boolean. The other two fields are valid and
        // true, so acting on part of the object would show as a quit or a reconnection.
        QTest::newRow("a string for a Boolean") << true << R"({"running":"false","restart":true,"terminate":true})"
                                                << false << false << false << false;
        QTest::newRow("an array") << true << "[true,true,false]" << false << false << false << false;
    }
    void notifications() {
        QFETCH(bool, hasObject);
        QFETCH(QString, object);
        QFETCH(bool, valid);
        QFETCH(bool, running);
        QFETCH(bool, restart);
        QFETCH(bool, terminate);
        startAgent(false);
        tw::testsupport::LogCapture log;
        Helper helper(m_bus->address(), m_session->address());
        QVERIFY(helper.app.start());
        // A notification that is ignored leaves a status of true as it was.
        helper.status.setStatus(true);
        // Turns the event loop while it checks, so the starting value is settled before the
        // notification is posted.
        QTRY_COMPARE(helper.status.status(), true);

        post(helper, hasObject ? std::optional<std::string>(object.toStdString()) : std::nullopt);
        QTest::qWait(0);
        QCoreApplication::processEvents();
        // Starting from true makes both outcomes visible: a valid notification with running false
        // changes the status, an ignored one leaves it. This is checked before the pause of a
        // reconnection ends, so the extension's answer has not yet replaced the value.
        const bool expectedStatus = valid ? running : true;
        QCOMPARE(helper.status.status(), expectedStatus);
        QCOMPARE(helper.quits, terminate ? 1 : 0);
        QCOMPARE(log.count("Updater: Terminating Helper"), terminate ? 1 : 0);
        QCOMPARE(log.count(std::string("Received notification: ") + (running ? "1" : "0")), valid ? 1 : 0);
        // The cast turns the condition into a count of 1 or 0. A notification without an object is
        // ignored without this log line.
        QCOMPARE(log.startingWith("Helper: Ignoring a notification").size(), std::size_t(hasObject && !valid));
        if (!hasObject) QCOMPARE(log.startingWith("Received notification").size(), std::size_t(0));
        QCOMPARE(log.count("Helper XPC: Attempting to connect to agent"), restart ? 1 : 0);
        if (restart) {
            // The reconnection goes through: registered, and the extension's state (idle) shown.
            QVERIFY2(logged(log, "Initial State Changed: 0"), "no state answer after the reconnection");
            QTRY_COMPARE(helper.status.status(), false);
            QVERIFY(log.startingWith("Failed").empty());
        }
    }

    void reconnectionWaitsOneSecondThenRegistersAndAsks() {
        startAgent(true);
        QElapsedTimer clock;
        std::mutex mutex;
        std::map<std::string, qint64> seen;
        tw::testsupport::LogCapture log;
        const int token = tw::oslog::addObserver([&](const tw::oslog::Entry& e) {
            std::lock_guard lock(mutex);
            // try_emplace keeps the first time of each message; later repeats do not move it.
            seen.try_emplace(e.message, clock.elapsed());
        });
        Helper helper(m_bus->address(), m_session->address());
        QVERIFY(helper.app.start());
        clock.start();
        post(helper, appState(true, true, false));
        QVERIFY(logged(log, "Initial State Changed: 1"));
        // The observer refers to locals of this test, so it is removed before they are read and go
        // out of scope.
        tw::oslog::removeObserver(token);
        std::lock_guard lock(mutex);
        QVERIFY(seen.count("Helper XPC: Connection resumed"));
        // Only lower bounds are checked, so a slow machine does not fail them. With the connection
        // resumed at 1010 ms and the state at 1530 ms, the pause passes with 1010 and the delay
        // with 520.
        QVERIFY2(seen["Helper XPC: Connection resumed"] >= 1000, "connected before the one-second pause");
        QVERIFY2(seen["Initial State Changed: 1"] - seen["Helper XPC: Connection resumed"] >= 500,
                 "asked before the half-second delay");
        QVERIFY(m_agent->waitFor("log Agent: Registering com.tarnwick.macos.agent.helper", 30s));
        QVERIFY(log.startingWith("Failed").empty());
        QTRY_COMPARE(helper.status.status(), true);
    }

    void quickRestartsLeaveTheLastConnectionFiled() {
        startAgent(false);
        tw::testsupport::LogCapture log;
        Helper helper(m_bus->address(), m_session->address());
        QVERIFY(helper.app.start());
        for (int i = 0; i < 3; ++i)
            post(helper, appState(true, true, false));
        // Every restart leads to its own state answer, so three posts have to give three lines in
        // total.
        QVERIFY(logged(log, "Initial State Changed: 0", 3));
        helper.xpc.drainForTesting();
        const std::string current = helper.xpc.connectionNameForTesting();
        QVERIFY(!current.empty());
        // The list must hold exactly one entry, under the name of the current connection. An entry
        // left from an earlier restart would make the texts differ.
        QCOMPARE(ask("clients", "clients"), " com.tarnwick.macos.agent.helper=" + current);
        // The extension's callbacks reach the connection that stayed.
        QCOMPARE(ask("push 1", "ok"), std::string());
        QVERIFY(logged(log, "Helper: Agent State: 1"));
        QTRY_COMPARE(helper.status.status(), true);
    }

    // The private bus runs but nobody owns the extension's name on it. Registration and the state
    // request each log their own failure, and the status stays at the true that the notification
    // set.
    void withoutTheExtensionErrorsAreLoggedAndTheNotificationStands() {
        tw::testsupport::LogCapture log;
        Helper helper(m_bus->address(), m_session->address());
        QVERIFY(helper.app.start());
        post(helper, appState(true, true, false));
        QVERIFY(loggedPrefix(log, "Failed to register client with agent: "));
        QVERIFY(loggedPrefix(log, "Error creating provider proxy: "));
        QCOMPARE(log.entries("Error creating provider proxy: ").front().level, tw::oslog::Level::error);
        QCOMPARE(helper.status.status(), true);
    }

    // The status passes through three writers: the notification sets true, the idle extension's
    // first answer sets false, then the pushes set true and false. Waiting for each log line keeps
    // these steps in order.
    void protectionCallbacksSetTheStatusLastWriterWins() {
        startAgent(false);
        tw::testsupport::LogCapture log;
        Helper helper(m_bus->address(), m_session->address());
        QVERIFY(helper.app.start());
        post(helper, appState(true, true, false));
        QVERIFY(logged(log, "Initial State Changed: 0"));
        QCOMPARE(ask("push 1", "ok"), std::string());
        QVERIFY(logged(log, "Helper: Agent State: 1"));
        QTRY_COMPARE(helper.status.status(), true);
        QCOMPARE(ask("push 0", "ok"), std::string());
        QVERIFY(logged(log, "Helper: Agent State: 0"));
        QTRY_COMPARE(helper.status.status(), false);
    }

    void aCrashedExtensionShowsUnprotectedAndARestartedOneShowsAgain() {
        startAgent(true);
        tw::testsupport::LogCapture log;
        Helper helper(m_bus->address(), m_session->address());
        QVERIFY(helper.app.start());
        post(helper, appState(true, true, false));
        QVERIFY(logged(log, "Initial State Changed: 1"));
        QTRY_COMPARE(helper.status.status(), true);

        stopAgent();
        QVERIFY(logged(log, "Helper XPC: Connection interrupted"));
        QTRY_COMPARE_WITH_TIMEOUT(helper.status.status(), false, kDeadlineMs);

        // Back without any notification of the app: registered again on the same connection and asked.
        startAgent(true);
        // Waits for two occurrences because the first connection has already logged this line
        // once.
        QVERIFY(logged(log, "Initial State Changed: 1", 2));
        QTRY_COMPARE_WITH_TIMEOUT(helper.status.status(), true, kDeadlineMs);
        QCOMPARE(ask("clients", "clients"), " com.tarnwick.macos.agent.helper=" + helper.xpc.connectionNameForTesting());
    }

    void aStoppedExtensionTimesOutWhileTheMainLoopRuns() {
        startAgent(true);
        tw::testsupport::LogCapture log;
        Helper helper(m_bus->address(), m_session->address());
        QVERIFY(helper.app.start());
        post(helper, appState(true, true, false));
        QVERIFY(logged(log, "Initial State Changed: 1"));

        // A stopped process keeps its name on the bus but answers nothing, so calls run into their
        // timeout. With a killed one they would fail for want of an owner.
        m_agent->signal(SIGSTOP);
        // The main loop's longest turn while every bus call hangs until its timeout.
        QElapsedTimer sinceTick;
        qint64 longest = 0;
        QTimer meter;
        meter.setInterval(5);
        QObject::connect(&meter, &QTimer::timeout, [&] {
            // restart() returns the time since the last tick and begins the next measurement. A
            // main thread blocked for 5 s would show up as one gap of about 5000 ms, well over the
            // limit below.
            longest = std::max(longest, sinceTick.restart());
        });
        sinceTick.start();
        meter.start();
        post(helper, appState(true, true, false));
        QVERIFY(loggedPrefix(log, "Failed to register client with agent: "));
        QVERIFY(loggedPrefix(log, "Error creating provider proxy: "));
        meter.stop();
        const auto timeout = log.startingWith("Error creating provider proxy: ").front();
        // Makes sure that the error is a timeout and not a refusal, which would prove nothing
        // about waiting. Either wording is accepted.
        QVERIFY2(timeout.find("Timeout") != std::string::npos || timeout.find("timed out") != std::string::npos,
                 timeout.c_str());
        qInfo("longest main-loop turn while the extension was stopped: %lld ms", static_cast<long long>(longest));
        // Far below the 5 s call timeout: the main thread never waited on the bus (a loaded machine may still
        // delay a turn now and then).
        QVERIFY2(longest < 2000, qPrintable(QStringLiteral("a main-loop turn took %1 ms").arg(longest)));
        QCOMPARE(helper.status.status(), true);
    }

    void anAnswerThatIsNotAStateIsLoggedAndChangesNothing_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("logged");
        QTest::newRow("no text") << "" << false;
        QTest::newRow("not JSON") << "active" << true;
        QTest::newRow("a string for the Boolean") << R"({"active":"false"})" << true;
        QTest::newRow("no key") << "{}" << true;
    }
    void anAnswerThatIsNotAStateIsLoggedAndChangesNothing() {
        QFETCH(QString, answer);
        // Hides the class's logged() inside this function; here the name is the row's expectation
        // that an "Ignoring" line appears.
        QFETCH(bool, logged);
        // Runs in this process in place of the real extension and owns its name, so startAgent()
        // is not called here. Declared before the helper, it outlives it.
        auto agent = OddAgent::start(m_bus->address(), answer.toStdString());
        QVERIFY(agent);
        tw::testsupport::LogCapture log;
        Helper helper(m_bus->address(), m_session->address());
        QVERIFY(helper.app.start());
        post(helper, appState(true, true, false));
        QTRY_VERIFY_WITH_TIMEOUT(agent->answered.load() == 1, kDeadlineMs);
        helper.xpc.drainForTesting(); // the answer was handled
        // Delivers what the answer may have queued for the main thread, so that a wrong status
        // change would be seen below.
        QCoreApplication::processEvents();
        QCOMPARE(log.startingWith("Helper XPC: Ignoring an agent state").size(), std::size_t(logged));
        QVERIFY(log.startingWith("Initial State Changed").empty());
        QCOMPARE(helper.status.status(), true);
    }

    void mainAppBundle_data() {
        QTest::addColumn<QString>("helper");
        QTest::addColumn<QString>("app");
        // The app bundle is four levels above the helper's: TarnwickHelper.app, LoginItems,
        // Library and Contents are taken off, and Tarnwick.app is left.
        QTest::newRow("installed") << "/usr/lib/tarnwick/Tarnwick.app/Contents/Library/LoginItems/TarnwickHelper.app"
                                   << "/usr/lib/tarnwick/Tarnwick.app";
        // The separator at the end must not count as a level, or the result would stop at
        // Contents.
        QTest::newRow("trailing separator") << "/opt/Tarnwick.app/Contents/Library/LoginItems/TarnwickHelper.app/"
                                            << "/opt/Tarnwick.app";
        // Taking four components off a path of four leaves nothing that could be the app, so no
        // result is expected.
        QTest::newRow("four components") << "Contents/Library/LoginItems/TarnwickHelper.app" << QString();
        QTest::newRow("fewer") << "/TarnwickHelper" << QString();
    }
    void mainAppBundle() {
        QFETCH(QString, helper);
        QFETCH(QString, app);
        const auto got = TarnwickHelperApp::mainAppBundle(helper.toStdString());
        QCOMPARE(got ? QString::fromStdString(got->string()) : QString(), app);
    }
};

int main(int argc, char** argv) {
    // Comes before Qt Test sees the arguments, since "--agent" is not one of its options. A result
    // of 0 or more is the exit status of the agent role; a negative one means that the tests are
    // to run.
    if (int status = tw::helper::test::runAgentIfAsked(argc, argv); status >= 0) return status;
    QCoreApplication app(argc, argv);
    HelperXPCTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "HelperXPCTest.moc"
