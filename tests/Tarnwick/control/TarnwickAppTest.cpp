// The app's start-up and launch handling over private buses and a bundle tree of the test's own: the start lines,
// the printed permission outcome, the helper's login item and launch, and what a launch after an update or on a
// managed installation starts.

#include "Tarnwick/control/TarnwickApp.h"
#include "Tarnwick/common/MainQueue.h"
#include "Tarnwick/control/UpdaterDelegate.h"
#include "platform/updater/UpdateSignature.h"
#include "platform/urlsession/URLSession.h"
#include "shared/SharedDefaults.h"
#include "tests/Tarnwick/control/ControlScene.h"
#include "tests/Tarnwick/control/NotificationServer.h"
#include "tests/Tarnwick/control/StandInAgent.h"
#include "tests/platform/updater/StandInPackageKit.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/SessionPrograms.h"
#include "tests/support/TempDir.h"
#include "tools/testservers/HttpsTestServer.h"

#include <QCoreApplication>
#include <QTest>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace tw::app;
namespace fs = std::filesystem;

namespace {

// The upper limit of a polling wait, not a delay: the QTRY macros go on as soon as their condition
// holds.
constexpr int kWaitMs = 15000;
constexpr const char* kAppGroup = "Q3VN8KT2XW.com.tarnwick.macos.agent";

/// The update window, reduced to what the app's part of an update needs: it installs what it is offered and
/// keeps the error it is shown.
class InstallingDriver final : public tw::platform::UpdaterUserDriver {
public:
    void showUpdateFound(const tw::platform::AppcastItem&,
                         std::function<void(tw::platform::UpdateChoice)> reply) override {
        // Answered within the call, so a single checkForUpdates() runs through to the installation
        // with no one at the window.
        reply(tw::platform::UpdateChoice::install);
    }
    // Kept as an error so that a wait for the end of the update stops with a reason when the
    // feed's release is not taken as newer.
    void showUpdateNotFound() override { error = "none found"; }
    void showDownloadProgress(std::uint64_t, std::uint64_t) override {}
    void showInstalling() override {}
    void showUpdateError(const tw::platform::UpdaterError& e) override { error = e.description; }
    std::string error;
};

/// A feed with one newer release and its package, signed, on a local HTTPS server.
struct UpdateServer {
    tw::testservers::HttpsTestServer server;
    tw::platform::Ed25519KeyPair key;

    // The server has to run before the feed is written, because the feed contains its base URL.
    // Signature, length and reply all come from the same string of 64 * 1024 = 65536 bytes, so the
    // three agree.
    bool start() {
        if (!server.start()) return false;
        key = *tw::platform::generateEd25519KeyPair();
        const std::string package(64 * 1024, 'd');
        const auto signature = tw::platform::signEd25519(key.privateKeyPem, package)->signature;
        server.setReply("/tarnwick.deb", tw::testservers::Reply(200, package, "application/octet-stream"));
        // The build offered is 46, one above the 45 that updaterFor() names as the current
        // version, which makes it an update.
        const std::string feed = R"(<rss version="2.0" xmlns:tw="https://tarnwick.com/xml/update/1"><channel>)"
                                 R"(<item><title>Tarnwick 2.0</title><enclosure url=")" +
                                 server.baseURL() + R"(/tarnwick.deb" length=")" + std::to_string(package.size()) +
                                 R"(" tw:version="46" tw:shortVersionString="2.0" tw:edSignature=")" + signature +
                                 R"("/></item></channel></rss>)";
        server.setReply("/appcast.xml", tw::testservers::Reply(200, feed, "application/rss+xml"));
        return true;
    }
};

} // namespace

class TarnwickAppTest : public QObject {
    Q_OBJECT

    std::unique_ptr<tw::test::TempDir> dir;
    // Made anew for each test by init(). A test then calls build(), which opens the services over
    // the buses and the tree, and start(), which needs the platform from build(). Many of these
    // objects hold references or pointers to one another, so cleanup() takes them down by hand in
    // a fixed order.
    std::unique_ptr<tw::test::PrivateBus> systemBus, sessionBus;
    std::unique_ptr<tw::platform::FilterManager> filterManager;
    std::unique_ptr<tw::platform::SystemExtensionManager> systemExtensions;
    std::unique_ptr<tw::platform::DistributedNotificationCenter> center;
    std::unique_ptr<tw::platform::UserNotificationCenter> notifications;
    std::unique_ptr<tw::platform::Workspace> workspace;
    std::unique_ptr<AppPlatform> platform;
    std::unique_ptr<tw::test::AppLines> lines;
    std::unique_ptr<BlockStats> stats;
    std::unique_ptr<BlockEvent> blockEvent;
    std::unique_ptr<EventLogService> eventLog;
    std::unique_ptr<Firewall> firewall;
    std::unique_ptr<ExtensionManager> installer;
    std::unique_ptr<HelperCheck> helperCheck;
    // Buffer and size belong to the memory stream behind `out`: the C library updates them on a
    // flush or close, and the buffer has to be released with free() once the stream is closed.
    char* printed = nullptr;
    size_t printedSize = 0;
    std::FILE* out = nullptr;
    int teardowns = 0;
    int cloudStarts = 0;

    fs::path appBundle() const { return dir->path() / "Tarnwick.app"; }
    fs::path helperProgram() const {
        return appBundle() / "Contents/Library/LoginItems/TarnwickHelper.app/Contents/MacOS/TarnwickHelper";
    }

    /// The app's tree; `info` is its information dictionary.
    void writeTree(const std::string& info) {
        // init() has already written a default tree when startLines() calls this again with
        // another dictionary, so each step here has to cope with files that exist.
        dir->write("Tarnwick.app/Contents/Info.json", info);
        dir->write("Tarnwick.app/Contents/Library/LoginItems/TarnwickHelper.app/Contents/Info.json",
                   R"({"CFBundleIdentifier": "com.tarnwick.macos.agent.helper", "CFBundleName": "TarnwickHelper",
                       "CFBundleExecutable": "TarnwickHelper"})");
        dir->write("Tarnwick.app/Contents/Library/SystemExtensions/com.tarnwick.macos.agent.filter.systemextension/"
                   "Contents/Info.json",
                   R"({"CFBundleIdentifier": "com.tarnwick.macos.agent.filter", "CFBundleVersion": "45",
                       "NetworkExtension": {"NEMachServiceName": "Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter"}})");
        // The helper: a program that runs as long as it is told to (sleep), under the helper's name.
        fs::create_directories(helperProgram().parent_path());
        fs::copy_file("/bin/sleep", helperProgram(), fs::copy_options::overwrite_existing);
    }

    /// The platform and the app's objects over the tree.
    void build() {
        // The bundles are read from disk and the defaults suites are opened here. A test that
        // wants another dictionary therefore writes it before this call, and one that wants
        // certain defaults sets them after it and before start().
        const auto systemAddress = tw::platform::BusAddress::at(systemBus->address());
        filterManager = std::make_unique<tw::platform::FilterManager>(systemAddress, tw::test::kMachServiceName);
        systemExtensions = std::make_unique<tw::platform::SystemExtensionManager>(
            systemAddress, *tw::platform::Bundle::atPath(appBundle()));
        center = std::make_unique<tw::platform::DistributedNotificationCenter>(sessionBus->address());
        notifications = std::make_unique<tw::platform::UserNotificationCenter>(sessionBus->address());
        workspace = std::make_unique<tw::platform::Workspace>("/proc", sessionBus->address());
        platform = std::make_unique<AppPlatform>(AppPlatform{*tw::platform::Bundle::atPath(appBundle())});
        // The group suite and the standard suite differ in name but share one container group.
        // Flags are split between them: the managed installation mark is in the group suite, the
        // relaunch and login settings are in the standard one.
        platform->groupDefaults =
            tw::platform::DefaultsSuite::open(kAppGroup, kAppGroup, tw::platform::ContainerRole::app);
        platform->standardDefaults =
            tw::platform::DefaultsSuite::open("com.tarnwick.macos.agent", kAppGroup, tw::platform::ContainerRole::app);
        platform->bus = systemAddress;
        platform->filterManager = filterManager.get();
        platform->systemExtensions = systemExtensions.get();
        platform->distributedCenter = center.get();
        platform->userNotifications = notifications.get();
        platform->workspace = workspace.get();
    }

    std::unique_ptr<TarnwickApp> start() {
        // Several of these take references to the ones made before them, which fixes the order.
        // The firewall is not replaced here, so a second start() in one test goes on with the
        // firewall of the first.
        stats = std::make_unique<BlockStats>(platform->calendar);
        blockEvent = std::make_unique<BlockEvent>();
        eventLog = std::make_unique<EventLogService>(platform->groupDefaults, *stats, *blockEvent, platform->calendar);
        helperCheck = std::make_unique<HelperCheck>();
        installer = std::make_unique<ExtensionManager>(*platform, [this]() -> Firewall& {
            if (!firewall) firewall = std::make_unique<Firewall>(*platform);
            return *firewall;
        });
        TarnwickApp::Parts parts;
        parts.platform = platform.get();
        parts.helperCheck = helperCheck.get();
        parts.installer = installer.get();
        parts.eventLogService = eventLog.get();
        // The firewall is made on first use and then shared: this getter and the one given to the
        // installer return the same object, whichever is asked first. Both need the platform to
        // exist by then.
        parts.firewall = [this]() -> Firewall& {
            if (!firewall) {
                firewall = std::make_unique<Firewall>(*platform);
                firewall->setRequiresApprovalHandler([this](bool value) { installer->setRequiresApproval(value); });
            }
            return *firewall;
        };
        // Counters take the place of the client teardown and the cloud work, so a test can check
        // how often each was asked for without either taking place. The fixed device and model
        // names make the start lines predictable.
        parts.teardownClient = [this] { ++teardowns; };
        parts.startCloud = [this] { ++cloudStarts; };
        parts.deviceName = [] { return std::string("Test Device"); };
        parts.modelName = [this] { return modelName; };
        parts.notificationHandler = NotificationHandler(out);
        return std::make_unique<TarnwickApp>(std::move(parts));
    }

    std::string modelName = "Test Model";

    std::string printedText() {
        // The buffer and its size are only valid after a flush, and the next write may move the
        // buffer, so the text is copied out by its length.
        std::fflush(out);
        return std::string(printed, printedSize);
    }

    /// Waits until the workspace has done what was asked of it before: a launch's look-up, then the start that
    /// the look-up queued.
    void settleWorkspace() {
        // Two rounds are needed because a look-up queues its start behind what is already waiting.
        // With the queue at look-up, first probe, the look-up adds its start after that probe; the
        // second probe then lands behind the start, and its answer means that the start is done
        // too.
        for (int round = 0; round < 2; ++round) {
            bool done = false;
            // There is no such bundle, so the probe starts nothing and only its answer matters.
            // The answer is passed through the main queue so that `done` is written on the thread
            // that polls it.
            workspace->openApplication(dir->path() / "none.app",
                                       [&done](auto, auto) { MainQueue::async([&done] { done = true; }); });
            QTRY_VERIFY2_WITH_TIMEOUT(done, "the workspace did not answer", kWaitMs);
        }
    }

private slots:
    void initTestCase() { tw::setMainBundleIdentifier("com.tarnwick.macos.agent"); }

    void init() {
        std::string why;
        systemBus = tw::test::PrivateBus::start(&why);
        if (!systemBus) QSKIP(why.c_str());
        sessionBus = tw::test::PrivateBus::start(&why);
        QVERIFY2(sessionBus, why.c_str());
        dir = std::make_unique<tw::test::TempDir>("tw-app");
        // Settings and the autostart entry land below this test's directory. Each test thus begins
        // with empty suites, which the rows for an absent value depend on, and the login item can
        // be looked for at a known path.
        setenv("TARNWICK_CONTAINER_ROOT", (dir->path() / "containers").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir->path() / "config").c_str(), 1);
        // Whatever the app starts joins this test's session, not the one the test was run from.
        setenv("DBUS_SESSION_BUS_ADDRESS", sessionBus->address().c_str(), 1);
        writeTree(R"({"CFBundleIdentifier": "com.tarnwick.macos.agent", "CFBundleName": "Tarnwick",
                      "CFBundleShortVersionString": "1.2.3", "CFBundleVersion": "45"})");
        // The permission outcome is written to this stream instead of standard output, where
        // printedText() could not read it back.
        out = open_memstream(&printed, &printedSize);
        lines = std::make_unique<tw::test::AppLines>();
        teardowns = 0;
        cloudStarts = 0;
    }

    void cleanup() {
        // What the objects still had under way lands now, while the printed text is still open.
        workspace.reset();
        notifications.reset();
        // Runs the callbacks already posted to this thread while the installer and the firewall
        // that they may call still exist.
        QCoreApplication::sendPostedEvents();
        installer.reset();
        firewall.reset();
        // The event log was given the statistics and the block event by reference, so it goes
        // before both. In the same way the platform goes before the services that it points to.
        eventLog.reset();
        blockEvent.reset();
        stats.reset();
        helperCheck.reset();
        platform.reset();
        workspace.reset();
        notifications.reset();
        center.reset();
        systemExtensions.reset();
        filterManager.reset();
        // Closing writes to the buffer pointer one last time, so free() has to come after it. The
        // checks on `out` and on the session bus cover an init() that ended before it made them.
        if (out) std::fclose(out);
        out = nullptr;
        std::free(printed);
        printed = nullptr;
        lines.reset();
        unsetenv("TARNWICK_BUS_ADDRESS");
        // The helpers are found by the address of their session bus, so they are ended while that
        // bus is still there. One that stays behind gives a warning and does not turn a passed
        // test into a failed one.
        if (sessionBus && !tw::test::endProgramsOnSessionBus("TarnwickHelper", sessionBus->address()))
            QWARN("a helper of the test's session did not end on SIGTERM");
        sessionBus.reset();
        systemBus.reset();
        dir.reset();
    }

    void startLines_data() {
        QTest::addColumn<QString>("info");
        QTest::addColumn<QString>("version");
        QTest::newRow("version and build")
            << R"({"CFBundleIdentifier": "com.tarnwick.macos.agent", "CFBundleShortVersionString": "1.2.3",
                  "CFBundleVersion": "45"})"
            << "Version: 1.2.3 (45)";
        QTest::newRow("no short version")
            << R"({"CFBundleIdentifier": "com.tarnwick.macos.agent", "CFBundleVersion": "45"})"
            << "Version: \u26A0\uFE0F (45)";
        // The number 1 is not converted to text: a value of the wrong type is shown like an absent
        // one, with the warning sign.
        QTest::newRow("a version that is no text")
            << R"({"CFBundleIdentifier": "com.tarnwick.macos.agent", "CFBundleShortVersionString": 1,
                  "CFBundleVersion": "45"})"
            << "Version: \u26A0\uFE0F (45)";
    }
    void startLines() {
        QFETCH(QString, info);
        QFETCH(QString, version);
        writeTree(info.toStdString());
        build();
        auto app = start();
        // The lines are written before start() returns, so one reading is enough and no wait is
        // needed.
        const auto all = lines->all();
        const std::vector<std::string> expected{"Tarnwick Started...", version.toStdString(), "Device: Test Device",
                                                "Model: Test Model"};
        auto at = std::find(all.begin(), all.end(), expected[0]);
        QVERIFY(at != all.end());
        // The four lines have to follow one another directly and in this order, while other lines
        // may stand before or after them.
        QCOMPARE(std::vector<std::string>(at, at + 4), expected);
        QCOMPARE(cloudStarts, 1); // the cloud work is started once, with the rest of the start-up
    }

    void anUnknownModelIsLoggedAsUnknown() {
        // The model name is read through a lambda when the app asks for it, so clearing the member
        // before start() is enough. The last check catches an empty name that is logged in
        // addition to the fallback.
        modelName.clear();
        build();
        auto app = start();
        const auto all = lines->all();
        QVERIFY(std::find(all.begin(), all.end(), "Model: Unknown") != all.end());
        QVERIFY(std::find(all.begin(), all.end(), "Model: ") == all.end());
    }

    void thePermissionOutcomeIsPrinted() {
        build();
        {
            // This app is gone before the notification server appears, so the second one asks for
            // permission afresh and finds somebody to grant it.
            auto app = start();
            QTRY_VERIFY2_WITH_TIMEOUT(!printedText().empty(), "nothing was printed", kWaitMs);
            QCOMPARE(printedText(), std::string("Notifications permissions denied\n")); // no notification server
        }
        tw::test::NotificationServer server(sessionBus->address());
        // Writing starts again at the front of the buffer, over the first outcome. Both lines are
        // 33 bytes long with their newline, so the granted line covers the denied one completely,
        // and the comparison below takes just those 33 bytes.
        std::rewind(out);
        auto app = start();
        QTRY_VERIFY2_WITH_TIMEOUT(printedText().find("granted") != std::string::npos, "nothing was printed", kWaitMs);
        QCOMPARE(printedText().substr(0, 33), std::string("Notification permissions granted\n"));
    }

    void theLoginItemOnlyWithLaunchLogin_data() {
        QTest::addColumn<int>("launchLogin"); // -1 absent
        QTest::newRow("absent") << -1;
        QTest::newRow("off") << 0;
        QTest::newRow("on") << 1;
    }
    void theLoginItemOnlyWithLaunchLogin() {
        QFETCH(int, launchLogin);
        build();
        // Written after build(), which opens the suite, and before start(), which acts on it. The
        // value -1 writes nothing, so that row checks that a missing setting counts as off.
        if (launchLogin >= 0) platform->standardDefaults->set("LaunchLogin", launchLogin == 1);
        auto app = start();
        const fs::path entry = dir->path() / "config/autostart/com.tarnwick.macos.agent.helper.desktop";
        QCOMPARE(fs::exists(entry), launchLogin == 1);
        QCOMPARE(lines->contains("Launching Helper"), launchLogin == 1);
        if (launchLogin == 1) {
            const std::string text = tw::test::readFile(entry);
            // The path has to be in quotes, and the newline in the searched text shows that no
            // argument follows it. The find() == 0 below asks for the group header at the very
            // start of the file.
            QVERIFY2(text.find("Exec=\"" + helperProgram().string() + "\"\n") != std::string::npos, text.c_str());
            QVERIFY(text.find("[Desktop Entry]\nType=Application\n") == 0);
        }
    }

    void theHelperIsOpenedOnlyWhenNotRunning() {
        // The real helper in this test's tree (a copy: its permissions change below), started into this test's
        // session bus, off screen and away from any extension.
        fs::copy_file(TW_HELPER_PROGRAM, helperProgram(), fs::copy_options::overwrite_existing);
        setenv("TARNWICK_BUS_ADDRESS", ("unix:path=" + (dir->path() / "no-bus").string()).c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        build();
        const auto helpersHere = [this] {
            return tw::test::programsOnSessionBus("TarnwickHelper", sessionBus->address());
        };

        // Not running in this session: opened, and it runs here.
        {
            auto app = start();
            // The log line and the process are awaited separately, since the running helper can
            // show up in the workspace later than the report of its launch.
            QTRY_VERIFY2_WITH_TIMEOUT(lines->contains("Tarnwick Helper Launched"), "the helper was not opened",
                                      kWaitMs);
            QTRY_COMPARE_WITH_TIMEOUT(workspace->runningApplications(kHelperBundleIdentifier).size(), size_t(1),
                                      kWaitMs);
            // Lets the work of this launch finish before the log is cleared, or a late line could
            // be taken for one of the second start.
            settleWorkspace();
        }
        // Running in this session: left alone, nothing logged.
        lines->clear();
        {
            auto app = start();
            // That nothing happens cannot be waited for. After settling, the look-up and any start
            // it would have queued are over, so an empty log means that the app decided against a
            // launch.
            settleWorkspace();
            QVERIFY(lines->startingWith("Tarnwick Helper").empty());
            QCOMPARE(helpersHere().size(), size_t(1));
        }
        // With the helper gone, the third start finds none running and tries to open it again;
        // otherwise the failing launch would not be attempted.
        QVERIFY2(tw::test::endProgramsOnSessionBus("TarnwickHelper", sessionBus->address()),
                 "the helper did not end on SIGTERM");

        // It cannot be started: the reason is logged as an error.
        fs::permissions(helperProgram(), fs::perms::owner_read | fs::perms::owner_write);
        lines->clear();
        auto app = start();
        QTRY_VERIFY2_WITH_TIMEOUT(!lines->startingWith("Tarnwick Helper could not be launched: ").empty(),
                                  "the failed launch was not reported", kWaitMs);
        const auto failure = lines->startingWith("Tarnwick Helper could not be launched: ").front();
        QVERIFY2(failure.find("Permission denied") != std::string::npos, failure.c_str());
        QCOMPARE(lines->levelOf(failure), std::optional(tw::oslog::Level::error));
        QVERIFY(!lines->contains("Tarnwick Helper Launched"));
        QVERIFY(helpersHere().empty());
    }

    void launchHandling_data() {
        QTest::addColumn<bool>("relaunch");
        QTest::addColumn<bool>("managed");
        QTest::addColumn<int>("activations");
        QTest::newRow("none") << false << false << 0;
        QTest::newRow("after an update") << true << false << 1;
        QTest::newRow("managed") << false << true << 1;
        // The update and the managed installation each ask for an activation of their own; the two
        // are not merged, so both together give two failed requests.
        QTest::newRow("both") << true << true << 2;
    }
    void launchHandling() {
        QFETCH(bool, relaunch);
        QFETCH(bool, managed);
        QFETCH(int, activations);
        build();
        if (relaunch) platform->standardDefaults->set("DidRelaunchAfterUpdate", true);
        if (managed) platform->groupDefaults->set(tw::SharedDefaults::DidLaunchFromMDMKey, true);
        auto app = start();
        app->installScenes({});
        QVERIFY(app->logStore());
        // Drops the start lines, so that the first line left is the one written by the launch
        // itself.
        lines->clear();
        app->appDelegate().applicationDidFinishLaunching();
        QCOMPARE(lines->all().front(), std::string("Tarnwick Application launched"));
        // No extension is installed on this bus: each activation ends in a failed request.
        QTRY_COMPARE_WITH_TIMEOUT(int(lines->startingWith("System extension request failed: ").size()), activations,
                                  kWaitMs);
        QCOMPARE(lines->contains("Updater: Tarnwick update installed...Restarting agent..."), relaunch);
        QCOMPARE(lines->contains("Updater: Agent reinstalled..."), relaunch);
        QCOMPARE(lines->contains("MDM: Agent starting..."), managed);
        // A managed launch activates the extension as well but leaves this false; only the launch
        // after an update sets it.
        QCOMPARE(installer->requiresApproval(), relaunch);
        // Cleared by the suite writer, on its own thread.
        QTRY_COMPARE_WITH_TIMEOUT(platform->standardDefaults->boolean("DidRelaunchAfterUpdate").value_or(false), false,
                                  kWaitMs);
        if (relaunch) {
            // The activation came after the removal had finished.
            const auto all = lines->all();
            auto loaded = std::find_if(all.begin(), all.end(), [](auto& l) {
                return l.rfind("Failed to load the filter configuration", 0) == 0;
            });
            auto reinstalled = std::find(all.begin(), all.end(), "Updater: Agent reinstalled...");
            // On this bus the removal ends with the failed load, so that line marks its end. If
            // the line were missing, `loaded` would be the end iterator and this would fail; that
            // the other line is present was checked above.
            QVERIFY(loaded < reinstalled);
        }
        // An ordinary launch is held to the complete log, so any extra line from the update or
        // managed path would show up here.
        if (activations == 0) QCOMPARE(lines->all(), (std::vector<std::string>{"Tarnwick Application launched"}));
        app->appDelegate().applicationWillTerminate();
        QCOMPARE(lines->all().back(), std::string("Tarnwick Application terminated"));
    }

    void anUpdateWhileTheFilterIsOffTellsTheHelperAtOnce() {
        build();
        tw::test::HelperWatch helper(sessionBus->address());
        auto app = start();
        app->installScenes({});
        lines->clear();
        // There is no filter to wait for, so the state, the teardown and both lines are checked
        // right after the call. Only the helper's message crosses the bus and has to be awaited.
        app->stopFilterForUpdate();
        QCOMPARE(app->firewall().protectedState(), ProtectionStatus::Unprotected);
        QCOMPARE(teardowns, 1);
        QCOMPARE(lines->all(),
                 (std::vector<std::string>{"Updater: Installing Tarnwick Update", "Updater: Agent has been stopped"}));
        QTRY_COMPARE_WITH_TIMEOUT(helper.received(),
                                  (std::vector<std::string>{R"({"running":false,"restart":false,"terminate":true})"}),
                                  kWaitMs);
        // The flag is set in this separate step, just before the installation, and is what
        // launchHandling() shows a later launch to act on.
        app->updateWillInstall();
        QCOMPARE(platform->standardDefaults->boolean("DidRelaunchAfterUpdate"), std::optional(true));
    }

    /// The updater over this app: the local update server, PackageKit standing in on the private system bus.
    std::unique_ptr<tw::platform::UpdaterController> updaterFor(TarnwickApp& app, UpdateServer& updates,
                                                                tw::platform::PackageInstaller& installer,
                                                                tw::platform::UpdaterDelegate& delegate,
                                                                InstallingDriver& driver, bool& relaunched) {
        tw::platform::URLSessionConfiguration sessionConfiguration;
        // The session is given the local server's own CA file, so its certificate can be verified
        // without the system's store.
        sessionConfiguration.caFile = updates.server.caFile();
        tw::platform::UpdaterConfiguration c;
        c.feedURL = updates.server.baseURL() + "/appcast.xml";
        c.publicKey = updates.key.publicKey;
        c.currentVersion = "45";
        c.cacheDirectory = dir->path() / "cache";
        c.session = std::make_shared<tw::platform::URLSession>(sessionConfiguration);
        // Work handed to the dispatcher runs on the main thread while a QTRY wait processes
        // events. The update therefore advances only while the test is waiting.
        c.dispatch = [](std::function<void()> work) { MainQueue::async(std::move(work)); };
        // A relaunch would replace the test's own process, so it just sets a flag. The controller
        // keeps this reference and the pointers to delegate and driver, so all of them have to
        // outlive it.
        c.relaunch = [&relaunched] { relaunched = true; };
        (void)app;
        return std::make_unique<tw::platform::UpdaterController>(c, installer, &delegate, &driver, false);
    }

    void anUpdateStopsTheFilterThenMarksTheRelaunchThenInstalls() {
        std::string why;
        // The agent is on the bus before the app's objects are built, so the firewall's first load
        // finds an enabled filter and reaches Protected.
        auto agent = tw::test::StandInAgent::start(systemBus->address(), {.enabled = true, .hasProvider = true}, &why);
        QVERIFY2(agent, why.c_str());
        UpdateServer updates;
        QVERIFY(updates.start());
        tw::test::StandInPackageKit packageKit(systemBus->address());
        tw::platform::PackageKitInstaller installer(tw::platform::BusAddress::at(systemBus->address()));
        build();
        tw::test::HelperWatch helper(sessionBus->address());
        auto app = start();
        app->installScenes({});
        // The update has to begin with the filter on, or the check that it was off during the
        // installation would prove nothing.
        QTRY_COMPARE_WITH_TIMEOUT(app->firewall().protectedState(), ProtectionStatus::Protected, kWaitMs);

        // What holds when the package manager is called.
        std::atomic<bool> flagAtInstall{false};
        std::atomic<int> teardownsAtInstall{-1};
        std::atomic<bool> enabledAtInstall{true};
        packageKit.onInstall([&] {
            // Opened by name, as a relaunched process would do it, and not through the app's own
            // pointer.
            auto standard = tw::platform::DefaultsSuite::open("com.tarnwick.macos.agent", kAppGroup,
                                                              tw::platform::ContainerRole::app);
            flagAtInstall = standard->boolean("DidRelaunchAfterUpdate").value_or(false);
            teardownsAtInstall = teardowns;
            enabledAtInstall = filterManager->isEnabled();
        });

        UpdaterDelegate delegate(*app);
        InstallingDriver driver;
        bool relaunched = false;
        auto updater = updaterFor(*app, updates, installer, delegate, driver, relaunched);
        lines->clear();
        updater->checkForUpdates();
        // Either outcome ends the wait, so a failed update shows its own error in the next check
        // instead of a plain timeout.
        QTRY_VERIFY2_WITH_TIMEOUT(relaunched || !driver.error.empty(), "the update did not end", kWaitMs);
        QVERIFY2(relaunched, driver.error.c_str());

        QCOMPARE(packageKit.calls().size(), size_t(1));
        QVERIFY2(flagAtInstall, "DidRelaunchAfterUpdate was not set before the installation");
        QCOMPARE(int(teardownsAtInstall), 1);
        QVERIFY2(!enabledAtInstall, "the filter was still on when the package was installed");
        const auto all = lines->all();
        // Gives the position of a line in the log, or the size of the log when the line is absent.
        auto at = [&all](const std::string& line) { return std::find(all.begin(), all.end(), line) - all.begin(); };
        QVERIFY(at("Updater: Installing Tarnwick Update") < at("Updater: Agent has been stopped"));
        // An absent line has the position all.size(), so this shows that the second line was
        // written. Together with the comparison above it, the first was written too, and earlier.
        QVERIFY(at("Updater: Agent has been stopped") < long(all.size()));
        QTRY_VERIFY_WITH_TIMEOUT(helper.received().size() >= 1 &&
                                     helper.received().back() ==
                                         R"({"running":false,"restart":false,"terminate":true})",
                                 kWaitMs);
        QCOMPARE(app->firewall().protectedState(), ProtectionStatus::Unprotected);
        // The controller ends before the agent leaves the bus, so no update is in progress when
        // the filter's service disappears.
        updater.reset();
        agent->stop();
    }

    // A failed update must not leave the machine unprotected: what was on comes back on, and the helper hears it.
    void anAbortedUpdateRestoresTheFilter_data() {
        QTest::addColumn<bool>("enabled");
        QTest::newRow("filter on") << true;
        // The restore goes back to the earlier state and does not simply switch on: a filter that
        // was off has to stay off after the failure.
        QTest::newRow("filter off") << false;
    }
    void anAbortedUpdateRestoresTheFilter() {
        QFETCH(bool, enabled);
        std::string why;
        auto agent =
            tw::test::StandInAgent::start(systemBus->address(), {.enabled = enabled, .hasProvider = true}, &why);
        QVERIFY2(agent, why.c_str());
        UpdateServer updates;
        QVERIFY(updates.start());
        tw::test::StandInPackageKit packageKit(systemBus->address());
        // The refusal is arranged before the update begins, and its text is what the driver's
        // error has to contain further down.
        packageKit.refuse("Not authorized");
        tw::platform::PackageKitInstaller installer(tw::platform::BusAddress::at(systemBus->address()));
        build();
        tw::test::HelperWatch helper(sessionBus->address());
        auto app = start();
        app->installScenes({});
        const auto before = enabled ? ProtectionStatus::Protected : ProtectionStatus::Unprotected;
        QTRY_COMPARE_WITH_TIMEOUT(app->firewall().protectedState(), before, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!helper.received().empty(), kWaitMs); // the start's own notification
        // Marks where the update's messages begin. If the start sent one message, this is 1: the
        // stop is then expected at index 1, and the wait below wants at least 3 messages with the
        // restored state as the last.
        const auto heardBefore = helper.received().size();

        UpdaterDelegate delegate(*app);
        InstallingDriver driver;
        bool relaunched = false;
        auto updater = updaterFor(*app, updates, installer, delegate, driver, relaunched);
        lines->clear();
        updater->checkForUpdates();
        QTRY_VERIFY2_WITH_TIMEOUT(!driver.error.empty(), "the refused installation was not reported", kWaitMs);
        QVERIFY(!relaunched);
        QVERIFY2(driver.error.find("Not authorized") != std::string::npos, driver.error.c_str());
        QVERIFY(!lines->startingWith("Updater: Update failed: ").empty());
        QCOMPARE(lines->levelOf(lines->startingWith("Updater: Update failed: ").front()),
                 std::optional(tw::oslog::Level::error));
        // A flag left behind would make the next ordinary launch count as one after an update and
        // reinstall the agent.
        QCOMPARE(platform->standardDefaults->boolean("DidRelaunchAfterUpdate").value_or(false), false);

        // The configuration is saved as it was; the extension, once it applied it, announces it (the stand-in is
        // told to), and the app and the helper follow.
        QTRY_COMPARE_WITH_TIMEOUT(filterManager->isEnabled(), enabled, kWaitMs);
        if (enabled) agent->setEnabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(app->firewall().protectedState(), before, kWaitMs);
        // With the filter off a closing message is still expected, because the helper was sent
        // terminate:true when the update began and this one takes it back. Only a filter that was
        // on asks for a restart.
        const std::string state = enabled ? R"({"running":true,"restart":true,"terminate":false})"
                                          : R"({"running":false,"restart":false,"terminate":false})";
        QTRY_VERIFY_WITH_TIMEOUT(helper.received().size() >= heardBefore + 2 && helper.received().back() == state,
                                 kWaitMs);
        const auto heard = helper.received();
        QCOMPARE(heard[heardBefore], std::string(R"({"running":false,"restart":false,"terminate":true})"));
        QCOMPARE(lines->contains("Updater: Restarting agent after the failed update"), enabled);
        updater.reset();
        agent->stop();
    }
};

QTEST_GUILESS_MAIN(TarnwickAppTest)
#include "TarnwickAppTest.moc"
