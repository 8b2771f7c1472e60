// The filter's life as the app sees it, over the real extension in the e2e scene's namespace. This program runs as
// the app ("Tarnwick" in its bundle tree, so the extension files it as the desktop app) and drives the app's
// control objects in process.
//
// - With the filter configuration enabled and no extension running, the app's start brings it up by bus activation.
// - SIGKILL of the extension: the status leaves Protected and the helper hears {"running":false,...}; the extension
//   started again: Protected returns and the next block reaches the app's event log.
// - The bus daemon killed and started again at the same address: the next block reaches the app's event log too.
// - A fresh app (an empty app-group suite: a second user, a new installation) connects to an extension that holds
//   a user's lists and switches, and leaves them as they were.
// - The extension answers the app's first load late (stopped with SIGSTOP as the app starts, continued 0.6 s, 3 s
//   or 10 s later): the app shows the checking state meanwhile, then connects; a deny entry made while it waited
//   reaches the filter, and the block it makes reaches the app.
// - Blocks keep coming while the extension is killed and started again, twice: once the app is connected again,
//   its alerts are exactly the extension's event log, none missing and none twice.

#include "Tarnwick/control/ClientXPC.h"
#include "Tarnwick/control/EventLogService.h"
#include "Tarnwick/control/ExtensionManager.h"
#include "Tarnwick/control/Firewall.h"
#include "Tarnwick/stores/AllowRules.h"
#include "Tarnwick/stores/AppSettings.h"
#include "Tarnwick/stores/DenyRules.h"
#include "Tarnwick/stores/GeoRules.h"
#include "Tarnwick/stores/RestrictionSettings.h"
#include "Tarnwick/stores/WebViewModel.h"
#include "shared/AgentDefaults.h"
#include "shared/SharedDefaults.h"
#include "tests/Tarnwick/control/ControlScene.h"
#include "tests/e2e/FilterScene.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTest>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

using namespace tw::app;

namespace {

constexpr int kDeadlineMs = 60000; // start-up waits: the extension loads its rules from the local update server
constexpr const char* kEnabledConfiguration =
    R"({"enabled": true, "provider": true, "filterSockets": true, "filterPackets": true,
        "localizedDescription": "Tarnwick"})";
constexpr const char* kRegistration = "Agent: Registering com.tarnwick.macos.agent.client";
// The app's line when the extension has answered a push of its suite (after clearing its verdict caches).
constexpr const char* kPushAnswered = "Shared defaults updated: 1";

int occurrences(const std::string& text, const std::string& line) {
    int count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
        ++count;
    return count;
}

/// Continues a stopped process however the test ends.
struct Continue {
    pid_t pid;
    ~Continue() { ::kill(pid, SIGCONT); }
};

/// The ids of the events, each with how often it is there.
std::map<std::string, int> idsOf(const std::vector<tw::EventLog>& events) {
    std::map<std::string, int> ids;
    for (const auto& event : events)
        ++ids[event.id];
    return ids;
}

/// What differs between the app's alerts and the extension's log, for a failure message.
std::string difference(const std::map<std::string, int>& app, const std::map<std::string, int>& filter) {
    std::string out;
    for (const auto& [id, count] : filter)
        if (app.count(id) == 0) out += "  missing in the app: " + id + "\n";
    for (const auto& [id, count] : app) {
        if (filter.count(id) == 0) out += "  only in the app: " + id + "\n";
        if (count > 1) out += "  twice in the app: " + id + "\n";
    }
    return out;
}

/// The app's control objects over the scene's bus, as the app builds them.
struct App {
    tw::platform::BusAddress bus;
    tw::platform::FilterManager filterManager;
    tw::platform::SystemExtensionManager systemExtensions;
    tw::platform::DistributedNotificationCenter center;
    tw::platform::UserNotificationCenter notifications;
    AppPlatform platform;
    BlockStats stats;
    BlockEvent blockEvent;
    std::unique_ptr<EventLogService> eventLog;
    std::unique_ptr<Firewall> firewall;
    std::unique_ptr<ClientXPC> client;
    // The policy stores, built when the client first needs them, as the app builds its shared ones.
    std::unique_ptr<DenyRules> denyRules;
    std::unique_ptr<AllowRules> allowRules;
    std::unique_ptr<GeoRules> geoRules;
    std::unique_ptr<AppSettings> appSettings;

    App(const std::string& busAddress, const std::string& sessionBus)
        : bus(tw::platform::BusAddress::at(busAddress)), filterManager(bus, ClientXPC::machServiceName),
          systemExtensions(bus, tw::platform::Bundle::main()), center(sessionBus),
          notifications(sessionBus), platform{tw::platform::Bundle::main()}, stats(platform.calendar) {
        platform.groupDefaults =
            tw::platform::DefaultsSuite::open("Q3VN8KT2XW.com.tarnwick.macos.agent",
                                              "Q3VN8KT2XW.com.tarnwick.macos.agent", tw::platform::ContainerRole::app);
        platform.standardDefaults = tw::platform::DefaultsSuite::open(
            "com.tarnwick.macos.agent", "Q3VN8KT2XW.com.tarnwick.macos.agent", tw::platform::ContainerRole::app);
        platform.bus = bus;
        platform.filterManager = &filterManager;
        platform.systemExtensions = &systemExtensions;
        platform.distributedCenter = &center;
        platform.userNotifications = &notifications;
    }

    void start() {
        eventLog = std::make_unique<EventLogService>(platform.groupDefaults, stats, blockEvent, platform.calendar);
        firewall = std::make_unique<Firewall>(platform);
        ClientXPC::Hooks hooks;
        hooks.addEvent = [this](const tw::EventLog& e) { eventLog->addEvent(e); };
        hooks.reloadEventLog = [this](const std::string& text) { eventLog->reloadFromDefaults(text); };
        // Loading a store builds it first, as the app's shared stores are built.
        hooks.initializeSettings = [this] { createStores() ? void() : appSettings->initializeSettings(); };
        hooks.loadDenyRules = [this] { createStores() ? void() : denyRules->load(); };
        hooks.loadAllowRules = [this] { createStores() ? void() : allowRules->load(); };
        hooks.loadGeoRules = [this] { createStores() ? void() : geoRules->load(); };
        hooks.createStores = [this] { createStores(); };
        client = std::make_unique<ClientXPC>(platform, hooks);
    }
    /// Builds the stores (each loads the suite as it is built); false when they were there already.
    bool createStores() {
        if (appSettings) return false;
        appSettings = std::make_unique<AppSettings>(platform.groupDefaults);
        denyRules = std::make_unique<DenyRules>(platform.groupDefaults);
        allowRules = std::make_unique<AllowRules>(platform.groupDefaults, *denyRules);
        geoRules = std::make_unique<GeoRules>(platform.groupDefaults);
        return true;
    }
    ~App() {
        client.reset();
        allowRules.reset();
        denyRules.reset();
        geoRules.reset();
        appSettings.reset();
        firewall.reset();
        eventLog.reset();
    }
};

} // namespace

class FilterLifeTest : public QObject {
    Q_OBJECT

    /// A tracker fetched from the namespace is refused and its block becomes the app's `count`th event.
    void blockReachesTheApp(tw::e2e::FilterScene& scene, App& app, std::size_t count) {
        QCOMPARE(scene.fetch("ads.example.com").exitCode, 7); // refused
        QTRY_VERIFY2_WITH_TIMEOUT(app.eventLog->events().size() == count,
                                  qPrintable(QString("the block did not reach the app (%1 events, %2 wanted)")
                                                 .arg(app.eventLog->events().size())
                                                 .arg(count)),
                                  kDeadlineMs);
        QCOMPARE(app.eventLog->events().front().hostname, std::optional<std::string>("ads.example.com"));
    }

private slots:
    void initTestCase() {
        tw::setMainBundleIdentifier("com.tarnwick.macos.agent");
        if (auto why = tw::e2e::FilterScene::unavailableReason()) QSKIP(why->c_str());
    }

    void theStatusFollowsTheExtensionAndBlocksKeepComing() {
        tw::e2e::FilterScene scene;
        QVERIFY2(scene.ok(), scene.error().c_str());
        std::string why;
        auto session = tw::test::PrivateBus::start(&why);
        QVERIFY2(session, why.c_str());
        tw::test::HelperWatch helper(session->address());
        tw::test::AppLines lines;

        // After a reboot: the configuration says enabled, nothing runs, the bus knows how to start the extension.
        std::filesystem::create_directories(scene.filterConfigurationPath().parent_path());
        std::ofstream(scene.filterConfigurationPath()) << kEnabledConfiguration;
        QVERIFY2(scene.writeServiceFile(), "the bus did not list the extension as activatable");
        QVERIFY(!scene.daemonPid());

        App app(scene.busAddress(), session->address());
        QVERIFY2(app.platform.mainBundle.bundleIdentifier(), "this program does not run from its bundle tree");
        app.start();
        QTRY_VERIFY2_WITH_TIMEOUT(app.firewall->protectedState() == ProtectionStatus::Protected,
                                  "the app's start did not bring the enabled filter up", kDeadlineMs);
        QVERIFY2(scene.daemonPid(), "no extension owns its name");
        QTRY_VERIFY2_WITH_TIMEOUT(occurrences(scene.daemonLog(), kRegistration) >= 1,
                                  "the app did not register with the extension", kDeadlineMs);
        QTRY_VERIFY2_WITH_TIMEOUT(scene.daemonLog().find("/Library/Filters/tarnwick_allow.amc") != std::string::npos,
                                  "the extension did not load the rules files", kDeadlineMs);
        QVERIFY(scene.rulesInstalled());
        blockReachesTheApp(scene, app, 1);

        // The extension crashes.
        const pid_t first = *scene.daemonPid();
        const int registrations = occurrences(scene.daemonLog(), kRegistration);
        const std::string stopped = R"({"running":false,"restart":false,"terminate":false})";
        QVERIFY(::kill(first, SIGKILL) == 0);
        QTRY_VERIFY2_WITH_TIMEOUT(app.firewall->protectedState() != ProtectionStatus::Protected,
                                  "the app still says Protected with the extension gone", kDeadlineMs);
        auto told = [&helper](const std::string& state) {
            const auto received = helper.received();
            return std::find(received.begin(), received.end(), state) != received.end();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(told(stopped), "the helper was not told that the filter stopped", kDeadlineMs);

        // It is started again (as the service manager restarts it); the app finds it and registers again.
        QElapsedTimer clock;
        clock.start();
        const std::size_t logFrom = scene.daemonLog().size();
        QVERIFY2(scene.startDaemonByBus(), "the bus did not start the extension again");
        qInfo("extension pid before %d, after %d", int(first), int(scene.daemonPid().value_or(-1)));
        QTRY_VERIFY2_WITH_TIMEOUT(app.firewall->protectedState() == ProtectionStatus::Protected,
                                  "Protected did not return with the extension", kDeadlineMs);
        qInfo("Extension restart to Protected in the app: %lld ms", static_cast<long long>(clock.elapsed()));
        QTRY_VERIFY2_WITH_TIMEOUT(occurrences(scene.daemonLog(), kRegistration) > registrations,
                                  "the app did not register with the new extension", kDeadlineMs);
        qInfo("Extension restart to the app registered again: %lld ms", static_cast<long long>(clock.elapsed()));
        QTRY_VERIFY2_WITH_TIMEOUT(scene.daemonLog().find("Agent: Filter settings applied successfully", logFrom) !=
                                      std::string::npos,
                                  "the new extension did not apply its filter", kDeadlineMs);
        blockReachesTheApp(scene, app, 2);

        // The bus daemon goes and comes back at the same address.
        const int beforeBus = occurrences(scene.daemonLog(), kRegistration);
        const int pushesBeforeBus = lines.count(kPushAnswered);
        QVERIFY2(scene.restartBus(&why), why.c_str());
        clock.restart();
        QTRY_VERIFY2_WITH_TIMEOUT(occurrences(scene.daemonLog(), kRegistration) > beforeBus,
                                  "the app did not register again on the new bus", kDeadlineMs);
        qInfo("Bus restart to the app registered again: %lld ms", static_cast<long long>(clock.elapsed()));
        QTRY_VERIFY2_WITH_TIMEOUT(app.firewall->protectedState() == ProtectionStatus::Protected,
                                  "Protected did not return after the bus came back", kDeadlineMs);
        // The same extension still holds the earlier block of this name in its cache, which answers a retry with
        // no new event; the app's suite, pushed once it is connected again, clears it.
        QTRY_VERIFY2_WITH_TIMEOUT(lines.count(kPushAnswered) > pushesBeforeBus,
                                  "the app did not push its suite to the extension after the bus came back",
                                  kDeadlineMs);
        blockReachesTheApp(scene, app, 3);
    }

    void aLateFirstAnswerStillConnects_data() {
        QTest::addColumn<int>("lateMs");
        QTest::newRow("0.6 s") << 600;
        QTest::newRow("3 s") << 3000;
        QTest::newRow("10 s") << 10000;
    }
    void aLateFirstAnswerStillConnects() {
        QFETCH(int, lateMs);
        tw::e2e::FilterScene scene;
        QVERIFY2(scene.ok(), scene.error().c_str());
        std::string why;
        auto session = tw::test::PrivateBus::start(&why);
        QVERIFY2(session, why.c_str());
        tw::test::AppLines lines;

        // At login the filter starts beside the app: it runs, enabled, but does not answer yet.
        std::filesystem::create_directories(scene.filterConfigurationPath().parent_path());
        std::ofstream(scene.filterConfigurationPath()) << kEnabledConfiguration;
        scene.startDaemon({});
        const auto pid = scene.daemonPid();
        QVERIFY2(pid, "no extension owns its name");
        QCOMPARE(scene.fetch("news.example").exitCode, 0); // on no list yet
        QVERIFY(::kill(*pid, SIGSTOP) == 0);
        Continue resume{*pid};

        App app(scene.busAddress(), session->address());
        app.platform.listsStoredAtStart = true; // this user's lists are the app's
        app.start();
        QCOMPARE(app.firewall->protectedState(), ProtectionStatus::Initializing);

        // The person denies news.example while the app waits.
        app.createStores();
        RestrictionSettings restrictions(app.platform.groupDefaults);
        WebViewModel model(*app.allowRules, *app.denyRules, restrictions,
                           [&app] { app.client->updateSharedDefaults(); });
        model.openDialog(WebViewModel::WebDialogVisible::Deny, WebViewModel::WebDialogTarget::Domain);
        QCOMPARE(model.validateDomain("news.example"), QString());
        model.addRule("news.example");

        QTest::qWait(lateMs);
        QVERIFY2(app.firewall->protectedState() == ProtectionStatus::Initializing,
                 "the app did not keep checking while the extension had not answered");
        QVERIFY(!app.client->hasConnection());

        QElapsedTimer clock;
        clock.start();
        QVERIFY(::kill(*pid, SIGCONT) == 0);
        QTRY_VERIFY2_WITH_TIMEOUT(app.firewall->protectedState() == ProtectionStatus::Protected,
                                  "the late answer did not bring Protected", kDeadlineMs);
        // Polled finely: the figure is the reader's, the deadline only says when to give up.
        while (occurrences(scene.daemonLog(), kRegistration) == 0 && clock.elapsed() < kDeadlineMs)
            QTest::qWait(10);
        QVERIFY2(occurrences(scene.daemonLog(), kRegistration) == 1,
                 qPrintable("the app did not register once with the extension; its log:\n" +
                            QString::fromStdString(scene.daemonLog())));
        qInfo("answer %d ms late: continued to the app registered in %lld ms", lateMs,
              static_cast<long long>(clock.elapsed()));

        // The entry reached the filter, and the block it makes reaches the app.
        QTRY_VERIFY2_WITH_TIMEOUT(
            scene.groupSuite()->string(tw::SharedDefaults::DenyRulesKey).value_or("").find("news.example") !=
                std::string::npos,
            "the deny entry did not reach the extension", kDeadlineMs);
        QTRY_VERIFY2_WITH_TIMEOUT(scene.fetch("news.example").exitCode == 7, "the filter did not refuse news.example",
                                  kDeadlineMs);
        QElapsedTimer waited;
        waited.start();
        while (app.eventLog->events().empty() && waited.elapsed() < kDeadlineMs)
            QTest::qWait(50);
        if (app.eventLog->events().empty())
            std::fprintf(stderr, "The extension's log:\n%s\n", scene.daemonLog().c_str());
        QVERIFY2(!app.eventLog->events().empty(), "the block did not reach the app (the extension's log is above)");
        QCOMPARE(app.eventLog->events().front().hostname, std::optional<std::string>("news.example"));
    }

    void theAlertsEqualTheFiltersLogAfterARestart() {
        tw::e2e::FilterScene scene;
        QVERIFY2(scene.ok(), scene.error().c_str());
        std::string why;
        auto session = tw::test::PrivateBus::start(&why);
        QVERIFY2(session, why.c_str());
        tw::test::AppLines lines;
        std::filesystem::create_directories(scene.filterConfigurationPath().parent_path());
        std::ofstream(scene.filterConfigurationPath()) << kEnabledConfiguration;
        QVERIFY2(scene.writeServiceFile(), "the bus did not list the extension as activatable");
        // A day of earlier blocks, nearly a full log: the log the app is sent on connecting is a large one, and the
        // blocks to come make both sides drop their oldest.
        std::vector<tw::EventLog> earlier;
        const double now = double(QDateTime::currentSecsSinceEpoch());
        for (int i = 0; i < 960; ++i) {
            tw::EventLog event;
            event.id = "earlier-" + std::to_string(i);
            event.threatType = tw::ThreatType::Advertising;
            event.timestamp = now - 86400 + i * 60.0;
            event.hostname = "ads" + std::to_string(i) + ".example.com";
            event.processName = "firefox-esr";
            event.ipAddress = "203.0.113.50";
            event.port = "443";
            earlier.push_back(event);
        }
        QVERIFY(scene.groupSuite()->set("events_log", tw::encodeList(earlier)));

        App app(scene.busAddress(), session->address());
        app.start();
        QTRY_VERIFY2_WITH_TIMEOUT(app.firewall->protectedState() == ProtectionStatus::Protected,
                                  "the app's start did not bring the enabled filter up", kDeadlineMs);
        QTRY_VERIFY2_WITH_TIMEOUT(occurrences(scene.daemonLog(), kRegistration) >= 1,
                                  "the app did not register with the extension", kDeadlineMs);
        blockReachesTheApp(scene, app, earlier.size() + 1);

        // A stream of blocks from the filter's namespace: each connection goes to another address of the
        // built-in persistence range (a new block each), one every 5 ms, a bounded number.
        int next = 10;
        auto stream = [&scene](int from, int count) {
            const std::string script = "import socket, time\n"
                                       "for i in range(" +
                                       std::to_string(from) + ", " + std::to_string(from + count) +
                                       "):\n"
                                       "    s = socket.socket()\n"
                                       "    s.settimeout(0.1)\n"
                                       "    try: s.connect(('192.0.2.%d' % i, 80))\n"
                                       "    except OSError: pass\n"
                                       "    s.close()\n"
                                       "    time.sleep(0.005)\n";
            return std::thread([&scene, script] {
                scene.pair().run(scene.pair().client(), {"python3", "-c", script});
            });
        };

        for (int round = 1; round <= 2; ++round) {
            const pid_t pid = *scene.daemonPid();
            const int registrations = occurrences(scene.daemonLog(), kRegistration);
            QVERIFY(::kill(pid, SIGKILL) == 0);
            QTRY_VERIFY2_WITH_TIMEOUT(app.firewall->protectedState() != ProtectionStatus::Protected,
                                      "the app still says Protected with the extension gone", kDeadlineMs);
            QVERIFY2(scene.startDaemonByBus(), "the bus did not start the extension again");
            // Blocks while the app finds the new extension, connects and registers, and after.
            std::thread blocks = stream(next, 120);
            next += 120;
            QTRY_VERIFY2_WITH_TIMEOUT(occurrences(scene.daemonLog(), kRegistration) > registrations,
                                      "the app did not register with the new extension", kDeadlineMs);
            blocks.join();
            // Once the last report had time to arrive: the app holds the extension's log, no more and no less.
            const auto filterLog = [&scene] { return idsOf(scene.events()); };
            QElapsedTimer settle;
            settle.start();
            while (idsOf(app.eventLog->events()) != filterLog() && settle.elapsed() < 10000)
                QTest::qWait(50);
            const auto filter = filterLog();
            const auto alerts = idsOf(app.eventLog->events());
            QVERIFY2(alerts == filter, qPrintable(QString("round %1: the app's %2 alerts are not the extension's %3 "
                                                          "events:\n%4")
                                                      .arg(round)
                                                      .arg(app.eventLog->events().size())
                                                      .arg(scene.events().size())
                                                      .arg(QString::fromStdString(difference(alerts, filter)))));
            qInfo("round %d: %zu events in the extension's log and the app's alerts", round, filter.size());
        }
    }

    void aFreshAppLeavesTheFiltersListsAndSwitchesAsTheyWere() {
        tw::e2e::FilterScene scene;
        QVERIFY2(scene.ok(), scene.error().c_str());
        std::string why;
        auto session = tw::test::PrivateBus::start(&why);
        QVERIFY2(session, why.c_str());
        tw::test::AppLines lines;

        // One user's app set these: news.example denied, advertising switched off, a country blocked.
        scene.storeList(tw::SharedDefaults::DenyRulesKey, {"news.example"});
        scene.storeList(tw::SharedDefaults::AllowRulesKey, {"allowed.example"});
        auto suite = scene.groupSuite();
        suite->set(tw::SharedDefaults::AppSettingsKey,
                   R"([{"key":"advertising","cloudValue":false,"localValue":false}])");
        suite->set(tw::SharedDefaults::GeoRulesKey, R"([{"code":"KP","managed":false}])");
        const char* keys[] = {tw::SharedDefaults::DenyRulesKey, tw::SharedDefaults::AllowRulesKey,
                              tw::SharedDefaults::AppSettingsKey, tw::SharedDefaults::GeoRulesKey};
        std::map<std::string, nlohmann::json> before;
        for (const char* key : keys)
            before[key] = nlohmann::json::parse(suite->string(key).value_or("null"));
        std::filesystem::create_directories(scene.filterConfigurationPath().parent_path());
        std::ofstream(scene.filterConfigurationPath()) << kEnabledConfiguration;
        scene.startDaemon({}); // filtering as its configuration says
        auto verdicts = [&scene] {
            return std::make_pair(scene.fetch("news.example").exitCode, scene.fetch("ads.example.com").exitCode);
        };
        const auto verdictsBefore = verdicts();
        qInfo("before the fresh app: news.example (denied) curl %d, ads.example.com (advertising off) curl %d",
              verdictsBefore.first, verdictsBefore.second);
        QCOMPARE(verdictsBefore, std::make_pair(7, 0)); // refused, fetched

        // Another user's first start: an empty app-group suite.
        App app(scene.busAddress(), session->address());
        QVERIFY(!app.platform.groupDefaults->object(tw::SharedDefaults::DenyRulesKey));
        app.start();
        QTRY_VERIFY2_WITH_TIMEOUT(lines.contains("Client XPC: the app holds the filter's lists"),
                                  qPrintable("the app did not take the filter's lists; the extension's log:\n" +
                                             QString::fromStdString(scene.daemonLog())),
                                  kDeadlineMs);
        QTRY_VERIFY2_WITH_TIMEOUT(lines.contains("Shared defaults updated: 1"), "the app's suite was not sent",
                                  kDeadlineMs);
        app.client->drain();

        // The filter holds what it held, and the app shows it.
        for (const char* key : keys) {
            const auto now = nlohmann::json::parse(scene.groupSuite()->string(key).value_or("null"));
            QVERIFY2(now == before[key], qPrintable(QString("%1: %2, was %3")
                                                        .arg(key, QString::fromStdString(now.dump()),
                                                             QString::fromStdString(before[key].dump()))));
        }
        QVERIFY(app.denyRules && app.appSettings);
        QVERIFY(app.platform.groupDefaults->string(tw::SharedDefaults::DenyRulesKey)->find("news.example") !=
                std::string::npos);
        const auto verdictsAfter = verdicts();
        qInfo("after the fresh app: news.example (denied) curl %d, ads.example.com (advertising off) curl %d",
              verdictsAfter.first, verdictsAfter.second);
        QCOMPARE(verdictsAfter, verdictsBefore);
    }
};

QTEST_GUILESS_MAIN(FilterLifeTest)
#include "FilterLifeTest.moc"
