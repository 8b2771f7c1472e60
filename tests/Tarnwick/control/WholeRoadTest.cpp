// The whole road, as a user meets it: the app (this program, placed in its bundle tree as "Tarnwick", so the
// extension files it as the desktop app) activates and enables the real extension running in the e2e scene's
// namespace; a curl to a tracker there is refused, and the block reaches the app's event log, its block list (port
// 80, the address as app) and today's count on the dashboard.

#include "Tarnwick/control/ClientXPC.h"
#include "Tarnwick/control/EventLogService.h"
#include "Tarnwick/control/ExtensionManager.h"
#include "Tarnwick/control/Firewall.h"
#include "Tarnwick/control/StatsViewModel.h"
#include "shared/SharedDefaults.h"
#include "tests/Tarnwick/control/ControlScene.h"
#include "tests/e2e/FilterScene.h"

#include <QElapsedTimer>
#include <QTest>

using namespace tw::app;

namespace {
// Sends one connection through the extension and the app's own objects, all built by hand in this
// process, and checks each place where the block should show. The scene provides the extension and
// its bus, while a private session bus carries distributed and user notifications. AppPlatform
// gathers these as pointers for the app's objects, and EventLogService fills the BlockStats and
// BlockEvent that the dashboard reads. Order matters: the filter configuration loads, activation
// runs, the client registers, rules and settings arrive, and only then is the fetch made.
constexpr int kStartMs = 30000; // a start-up wait: the daemon loads its rules from the local update server
} // namespace

class WholeRoadTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        tw::setMainBundleIdentifier("com.tarnwick.macos.agent");
        // A machine that cannot host the scene skips the test with the reason as text, so a
        // missing capability does not count as a failure.
        if (auto why = tw::e2e::FilterScene::unavailableReason()) QSKIP(why->c_str());
    }

    void aBlockedConnectionReachesTheApp() {
        // Locals are destroyed in reverse order, so the scene and the session bus outlive every
        // app object below that connects to them.
        tw::e2e::FilterScene scene;
        QVERIFY2(scene.ok(), scene.error().c_str());
        std::string why;
        auto session = tw::test::PrivateBus::start(&why);
        QVERIFY2(session, why.c_str());
        tw::test::AppLines lines;
        QElapsedTimer clock;
        clock.start();

        // The extension runs and follows its filter configuration, which is off.
        scene.startDaemon({}, false);
        // Read once without waiting, so this line must already be in the log when startDaemon
        // returns.
        QVERIFY2(scene.daemonLog().find("Agent: => Listener started...") != std::string::npos,
                 "the extension did not start listening");

        const auto bus = tw::platform::BusAddress::at(scene.busAddress());
        tw::platform::FilterManager filterManager(bus, ClientXPC::machServiceName);
        tw::platform::SystemExtensionManager systemExtensions(bus, tw::platform::Bundle::main());
        tw::platform::DistributedNotificationCenter center(session->address());
        tw::platform::UserNotificationCenter notifications(session->address());
        AppPlatform platform{tw::platform::Bundle::main()};
        QVERIFY2(platform.mainBundle.bundleIdentifier(), "this program does not run from its bundle tree");
        platform.groupDefaults =
            tw::platform::DefaultsSuite::open("Q3VN8KT2XW.com.tarnwick.macos.agent",
                                              "Q3VN8KT2XW.com.tarnwick.macos.agent", tw::platform::ContainerRole::app);
        platform.bus = bus;
        // The platform holds plain pointers to these locals and owns none of them, so they have to
        // stay declared before the objects that use the platform.
        platform.filterManager = &filterManager;
        platform.systemExtensions = &systemExtensions;
        platform.distributedCenter = &center;
        platform.userNotifications = &notifications;

        BlockStats stats(platform.calendar);
        BlockEvent blockEvent;
        EventLogService eventLog(platform.groupDefaults, stats, blockEvent, platform.calendar);
        StatsViewModel dashboard(stats, blockEvent);
        Firewall firewall(platform);
        ExtensionManager installer(platform, firewall);
        // The installer takes the firewall in its constructor, so the call back from firewall to
        // installer can be attached only once both exist.
        firewall.setRequiresApprovalHandler([&](bool value) { installer.setRequiresApproval(value); });
        ClientXPC::Hooks hooks;
        // The hooks are filled before the client is constructed, so an event arriving early still
        // finds its receiver. They capture by reference, which ties them to this function's
        // locals.
        hooks.addEvent = [&](const tw::EventLog& e) { eventLog.addEvent(e); };
        hooks.reloadEventLog = [&](const std::string& text) { eventLog.reloadFromDefaults(text); };
        hooks.showRulesStatus = [&](bool ok) { firewall.showRulesStatusNotification(ok); };
        ClientXPC client(platform, hooks);

        // Start.
        QTRY_VERIFY2_WITH_TIMEOUT(!lines.startingWith("Successfully loaded the filter configuration").empty(),
                                  "the filter configuration did not load", kStartMs);
        const qint64 start = clock.elapsed();
        installer.activateExtension();
        // The QTRY macros keep the event loop running while they poll, which lets bus replies be
        // handled. A plain QVERIFY here would test the state before any reply could arrive.
        QTRY_VERIFY2_WITH_TIMEOUT(firewall.protectedState() == ProtectionStatus::Protected,
                                  "the filter was not enabled", kStartMs);
        qInfo("Start to protected: %lld ms", static_cast<long long>(clock.elapsed() - start));
        QTRY_VERIFY2_WITH_TIMEOUT(scene.daemonLog().find("Agent: Registering com.tarnwick.macos.agent.client") !=
                                      std::string::npos,
                                  "the app did not register with the extension", kStartMs);
        QTRY_VERIFY2_WITH_TIMEOUT(scene.daemonLog().find("/Library/Filters/tarnwick_allow.amc") != std::string::npos,
                                  "the extension did not load the rules files", kStartMs);
        QTRY_VERIFY2_WITH_TIMEOUT(lines.contains("Shared defaults updated: 1"), "the suite was not sent", kStartMs);

        // The road of one flow.
        auto fetch = scene.fetch("ads.example.com");
        // curl exits with 7 when it cannot connect and with 6 when it cannot resolve the host, so
        // this also shows that the name was resolved.
        QCOMPARE(fetch.exitCode, 7); // refused
        QTRY_VERIFY2_WITH_TIMEOUT(!eventLog.events().empty(), "the block did not reach the app", kStartMs);
        const tw::EventLog& event = eventLog.events().front();
        QCOMPARE(event.threatType, tw::ThreatType::Advertising);
        QCOMPARE(event.hostname, std::optional<std::string>("ads.example.com"));
        QCOMPARE(event.processName, std::optional<std::string>("curl"));
        // Has no wait of its own: the row must be in the block list by the time the event is in
        // the log.
        const EventItem& row = blockEvent.events().front();
        QCOMPARE(row.port, std::optional<std::int64_t>(80));
        QCOMPARE(QString::fromStdString(row.app), QString(tw::e2e::FilterScene::kAdsV4));
        // One fetch must count exactly once, so a block reported twice would give 2 and fail. The
        // dashboard row below is polled because it may follow the count later.
        QCOMPARE(stats.statsToday().value({tw::ThreatType::Advertising, std::nullopt}), 1);
        QTRY_COMPARE_WITH_TIMEOUT(dashboard.rows()[0].stats, 1, kStartMs);
        // The next check reads the stored text, not the list in memory, so pending events are
        // flushed first.
        eventLog.flush();
        QVERIFY(platform.groupDefaults->string("events_log")->find("ads.example.com") != std::string::npos);

        // Reached only when every check passed, since a failing one returns from the function.
        qInfo("The app's lines, in order:");
        for (const auto& line : lines.all())
            qInfo("  %s", line.c_str());
    }
};

QTEST_GUILESS_MAIN(WholeRoadTest)
#include "WholeRoadTest.moc"
