// The app's way of starting the helper, against the real staged helper in a bundle tree: with "Open at login" on,
// the login item's desktop entry starts it, and the app's launch does not start a second one; with none
// running, the app's launch starts it.

#include "Tarnwick/control/AppPlatform.h"
#include "Tarnwick/control/HelperAppManager.h"
#include "platform/defaults/DefaultsSuite.h"
#include "platform/workspace/Workspace.h"
#include "shared/SharedDefaults.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TempDir.h"

#include <QtTest>

#include <csignal>
#include <fstream>

namespace {

/// The helpers running from this test's tree.
std::vector<tw::platform::RunningApplication> runningHelpers() {
    std::vector<tw::platform::RunningApplication> ours;
    for (auto& app : tw::platform::Workspace::shared().runningApplications("com.tarnwick.macos.agent.helper")) {
        if (app.bundleURL.string().rfind(TW_APP_BUNDLE, 0) == 0) ours.push_back(std::move(app));
    }
    return ours;
}

/// Turns the event loop until `condition` holds, for up to 30 s (a deadline for a loaded machine).
bool eventually(const std::function<bool()>& condition) {
    return QTest::qWaitFor(condition, 30000);
}

} // namespace

class OpenAtLoginTest : public QObject {
    Q_OBJECT

    tw::test::TempDir m_dir{"tw-helper-login"};
    std::unique_ptr<tw::test::PrivateBus> m_session;
    std::unique_ptr<tw::app::AppPlatform> m_platform;

    void stopHelpers() {
        for (const auto& app : runningHelpers())
            ::kill(app.processIdentifier, SIGTERM);
        QVERIFY2(eventually([] { return runningHelpers().empty(); }), "a helper did not end on SIGTERM");
    }

private slots:
    void initTestCase() {
        std::string why;
        m_session = tw::test::PrivateBus::start(&why);
        if (!m_session) QSKIP(why.c_str());
        // What a started helper inherits: a session bus of the test's own, no display, no extension.
        qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(m_session->address()));
        qputenv("TARNWICK_BUS_ADDRESS", QByteArray::fromStdString("unix:path=" + (m_dir.path() / "no-bus").string()));
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((m_dir.path() / "config").string()));
        qputenv("QT_QPA_PLATFORM", "offscreen");
        tw::setMainBundleIdentifier("com.tarnwick.macos.agent");
        auto app = tw::platform::Bundle::atPath(TW_APP_BUNDLE);
        QVERIFY2(app, "the staged app bundle is missing");
        m_platform = std::make_unique<tw::app::AppPlatform>(tw::app::AppPlatform{*app});
        m_platform->standardDefaults = tw::platform::DefaultsSuite::openFile(m_dir.path() / "standard.json");
        m_platform->workspace = &tw::platform::Workspace::shared();
        QVERIFY(m_platform->standardDefaults);
        QVERIFY(runningHelpers().empty());
    }
    void cleanup() { stopHelpers(); }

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
        QVERIFY2(eventually([] { return runningHelpers().size() == 1; }), "the login item did not start the helper");
        QCOMPARE(runningHelpers().front().executableURL,
                 std::filesystem::path(TW_APP_BUNDLE) /
                     "Contents/Library/LoginItems/TarnwickHelper.app/Contents/MacOS/TarnwickHelper");

        // The app's own launch sees it running and starts no second one.
        manager.launchHelper();
        QTest::qWait(500);
        QCOMPARE(runningHelpers().size(), std::size_t(1));
    }

    void theAppStartsTheHelperWhenNoneRuns() {
        tw::app::HelperAppManager manager(*m_platform);
        manager.launchHelper();
        QVERIFY2(eventually([] { return runningHelpers().size() == 1; }), "the app did not start the staged helper");
    }
};

QTEST_GUILESS_MAIN(OpenAtLoginTest)
#include "OpenAtLoginTest.moc"
