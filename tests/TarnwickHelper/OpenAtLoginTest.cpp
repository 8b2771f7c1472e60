// The app's way of starting the helper, against the real staged helper in a bundle tree: one helper per login
// session, a session being a session bus. The test's session is a private bus of its own; another session (a second
// private bus) runs a helper of its own throughout, as the installed product does in another login, and must not
// keep the app from starting one here. With "Open at login" on, the login item's desktop entry starts the helper and
// the app's launch starts no second one; with none running in the session, the app's launch starts it; a second
// start in the session ends at once; a helper that crashed is replaced at the next launch.

#include "Tarnwick/control/AppPlatform.h"
#include "Tarnwick/control/HelperAppManager.h"
#include "platform/defaults/DefaultsSuite.h"
#include "platform/workspace/Workspace.h"
#include "shared/SharedDefaults.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/SessionPrograms.h"
#include "tests/support/TempDir.h"

#include <QtTest>
#include <sdbus-c++/sdbus-c++.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;
using tw::test::ChildProcess;

constexpr const char* kProgram = "TarnwickHelper";
const std::string kHelperProgram =
    std::string(TW_APP_BUNDLE) + "/Contents/Library/LoginItems/TarnwickHelper.app/Contents/MacOS/TarnwickHelper";

/// Turns the event loop until `condition` holds, for up to 30 s (a deadline for a loaded machine).
bool eventually(const std::function<bool()>& condition) {
    return QTest::qWaitFor(condition, 30000);
}

/// The process that owns the helper's name on a session bus, if one does.
std::optional<pid_t> namedHelper(const std::string& sessionBus) {
    try {
        auto connection = sdbus::createSessionBusConnectionWithAddress(sessionBus);
        auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        std::uint32_t pid = 0;
        bus->callMethod("GetConnectionUnixProcessID")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string(tw::app::kHelperBundleIdentifier))
            .storeResultsTo(pid);
        return static_cast<pid_t>(pid);
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

} // namespace

class OpenAtLoginTest : public QObject {
    Q_OBJECT

    tw::test::TempDir m_dir{"tw-helper-login"};
    std::unique_ptr<tw::test::PrivateBus> m_session;
    std::unique_ptr<tw::test::PrivateBus> m_otherSession;
    std::unique_ptr<ChildProcess> m_otherHelper;
    std::unique_ptr<tw::platform::Workspace> m_workspace;
    std::unique_ptr<tw::app::AppPlatform> m_platform;

    std::vector<pid_t> helpers() const { return tw::test::programsOnSessionBus(kProgram, m_session->address()); }

    /// Waits until the workspace has done what the launch asked of it: the look-up, then the start it queued.
    void settleWorkspace() {
        for (int round = 0; round < 2; ++round) {
            bool done = false;
            m_workspace->runningApplications(
                "com.example.none", [&done](auto) { QMetaObject::invokeMethod(qApp, [&done] { done = true; }); });
            QVERIFY2(eventually([&done] { return done; }), "the workspace did not answer in 30 s");
        }
    }

    /// The staged helper started by hand in a session, as the desktop's autostart starts it.
    static std::unique_ptr<ChildProcess> startHelperIn(const std::string& sessionBus) {
        return ChildProcess::start({kHelperProgram},
                                   {{"DBUS_SESSION_BUS_ADDRESS", sessionBus}, {"TARNWICK_LOG_STDERR", "1"}}, 2);
    }

private slots:
    void initTestCase() {
        std::string why;
        m_session = tw::test::PrivateBus::start(&why);
        if (!m_session) QSKIP(why.c_str());
        m_otherSession = tw::test::PrivateBus::start(&why);
        QVERIFY2(m_otherSession, why.c_str());
        // What a started helper inherits: this test's session bus, no display, no extension, containers of its own.
        qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(m_session->address()));
        qputenv("TARNWICK_BUS_ADDRESS", QByteArray::fromStdString("unix:path=" + (m_dir.path() / "no-bus").string()));
        qputenv("TARNWICK_CONTAINER_ROOT", QByteArray::fromStdString((m_dir.path() / "containers").string()));
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((m_dir.path() / "config").string()));
        qputenv("QT_QPA_PLATFORM", "offscreen");
        tw::setMainBundleIdentifier("com.tarnwick.macos.agent");
        auto app = tw::platform::Bundle::atPath(TW_APP_BUNDLE);
        QVERIFY2(app, "the staged app bundle is missing");
        m_workspace = std::make_unique<tw::platform::Workspace>("/proc", m_session->address());
        m_platform = std::make_unique<tw::app::AppPlatform>(tw::app::AppPlatform{*app});
        m_platform->standardDefaults = tw::platform::DefaultsSuite::openFile(m_dir.path() / "standard.json");
        m_platform->workspace = m_workspace.get();
        QVERIFY(m_platform->standardDefaults);

        // Another login session with its helper, for the whole run.
        m_otherHelper = startHelperIn(m_otherSession->address());
        QVERIFY2(m_otherHelper, "the other session's helper did not start");
        QVERIFY2(eventually([this] { return namedHelper(m_otherSession->address()) == m_otherHelper->pid(); }),
                 "the other session's helper did not take its name in 30 s");
        QVERIFY(helpers().empty());
    }
    void cleanup() {
        QVERIFY2(tw::test::endProgramsOnSessionBus(kProgram, m_session->address()), "a helper did not end on SIGTERM");
        // The other session is untouched by what happens in this one.
        QCOMPARE(namedHelper(m_otherSession->address()), std::optional<pid_t>(m_otherHelper->pid()));
    }
    void cleanupTestCase() {
        if (m_otherHelper) {
            m_otherHelper->signal(SIGTERM);
            m_otherHelper->wait();
        }
    }

    void theLoginItemStartsTheStagedHelper() {
        QVERIFY(m_platform->standardDefaults->set(tw::SharedDefaults::LaunchLoginKey, true));
        tw::app::HelperAppManager manager(*m_platform);
        manager.registerLoginItem();
        const auto entry = m_dir.path() / "config/autostart/com.tarnwick.macos.agent.helper.desktop";
        std::ifstream in(entry);
        QVERIFY2(in, "no login item was written");
        std::string line, exec;
        while (std::getline(in, line))
            if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
        QVERIFY(!exec.empty());

        // As the desktop does at login.
        QCOMPARE(std::system(("cd / && (" + exec + ") >/dev/null 2>&1 &").c_str()), 0);
        QVERIFY2(eventually([this] {
                     return helpers().size() == 1 && namedHelper(m_session->address()) == helpers().front();
                 }),
                 "the login item did not start the helper");
        std::error_code error;
        QCOMPARE(std::filesystem::read_symlink("/proc/" + std::to_string(helpers().front()) + "/exe", error),
                 std::filesystem::path(kHelperProgram));

        // The app's own launch sees it running and starts no second one.
        manager.launchHelper();
        settleWorkspace();
        QCOMPARE(helpers().size(), std::size_t(1));
    }

    void theAppStartsTheHelperWhenNoneRuns() {
        tw::app::HelperAppManager manager(*m_platform);
        manager.launchHelper();
        QVERIFY2(eventually([this] { return helpers().size() == 1; }), "the app did not start the staged helper");
    }

    void eachSessionKeepsOneHelper() {
        tw::app::HelperAppManager manager(*m_platform);
        manager.launchHelper();
        QVERIFY2(eventually([this] { return namedHelper(m_session->address()).has_value(); }),
                 "the launched helper did not take its name in 30 s");
        const pid_t first = *namedHelper(m_session->address());
        QCOMPARE(helpers(), std::vector<pid_t>{first});

        // A second launch, and a second start by hand, leave the session's one helper alone.
        manager.launchHelper();
        settleWorkspace();
        auto second = startHelperIn(m_session->address());
        QVERIFY(second);
        const int status = second->wait(30s);
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a second helper in the session did not end by itself");
        bool said = false;
        for (const auto& line : second->linesStartingWith(""))
            said = said || line.find("A helper runs in this session already") != std::string::npos;
        QVERIFY2(said, "the second helper did not say why it ended");
        QCOMPARE(helpers(), std::vector<pid_t>{first});

        // The helper crashes: its name goes with it, and the next launch starts a new one.
        ::kill(first, SIGKILL);
        QVERIFY2(eventually([this] { return !namedHelper(m_session->address()) && helpers().empty(); }),
                 "the crashed helper's name stayed taken");
        manager.launchHelper();
        QVERIFY2(eventually([this] { return namedHelper(m_session->address()).has_value(); }),
                 "no new helper after the crash");
        QVERIFY(*namedHelper(m_session->address()) != first);
        QCOMPARE(helpers(), std::vector<pid_t>{*namedHelper(m_session->address())});
    }
};

QTEST_GUILESS_MAIN(OpenAtLoginTest)
#include "OpenAtLoginTest.moc"
