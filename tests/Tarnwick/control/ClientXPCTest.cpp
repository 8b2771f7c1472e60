// The app's IPC client against a stand-in extension on a private bus: when it connects and what it sends, how the
// extension's calls reach the app, and the settings mirror.

#include "Tarnwick/control/ClientXPC.h"
#include "Tarnwick/common/MainQueue.h"
#include "Tarnwick/common/SuiteWriter.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "platform/notifications/UserNotificationCenter.h"
#include "shared/SharedDefaults.h"
#include "tests/Tarnwick/control/ControlScene.h"
#include "tests/Tarnwick/control/StandInAgent.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TempDir.h"

#include <QTest>
#include <QTimer>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

using namespace tw::app;
using namespace std::chrono_literals;
using tw::platform::Date;
using tw::platform::PropertyDictionary;
using tw::platform::PropertyValue;

namespace {

// An upper bound, not a delay: the QTRY macros poll and go on as soon as their condition holds, so
// a passing test does not spend this time.
constexpr int kWaitMs = 15000;
constexpr const char* kAppGroup = "Q3VN8KT2XW.com.tarnwick.macos.agent";

} // namespace

class ClientXPCTest : public QObject {
    Q_OBJECT

    std::unique_ptr<tw::test::TempDir> dir;
    std::unique_ptr<tw::test::PrivateBus> bus;
    std::shared_ptr<tw::test::StandInAgent> agent;
    std::unique_ptr<tw::platform::FilterManager> filterManager;
    std::unique_ptr<AppPlatform> platform;
    std::unique_ptr<tw::test::AppLines> lines;
    std::unique_ptr<ClientXPC> client;
    // One list shared by all the hooks except addEvent and now, so a test can compare the order in
    // which different hooks ran and not just whether they ran.
    std::vector<std::string> hookCalls;
    std::vector<tw::EventLog> events;

    // The hooks capture this and write to the fixture's lists, so the client holding them has to
    // be gone before the fixture is. The clock is fixed at 1800000000.25, a fraction that a double
    // holds exactly, which lets timestamps be compared with plain equality.
    ClientXPC::Hooks hooks() {
        ClientXPC::Hooks h;
        h.addEvent = [this](const tw::EventLog& e) { events.push_back(e); };
        h.reloadEventLog = [this](const std::string& text) { hookCalls.push_back("reloadEventLog " + text); };
        h.showRulesStatus = [this](bool ok) { hookCalls.push_back(ok ? "rules true" : "rules false"); };
        h.reloadRestrictions = [this] { hookCalls.push_back("restrictions"); };
        h.initializeSettings = [this] { hookCalls.push_back("settings"); };
        h.loadAllowRules = [this] { hookCalls.push_back("allow"); };
        h.loadDenyRules = [this] { hookCalls.push_back("deny"); };
        h.loadGeoRules = [this] { hookCalls.push_back("geo"); };
        h.setRulesUpdate = [this](const std::string& text) { hookCalls.push_back("rulesUpdate " + text); };
        h.reloadGeoLogs = [this] { hookCalls.push_back("geoLogs"); };
        h.now = [] { return 1800000000.25; };
        return h;
    }

    /// The client, connected and through its first round of calls.
    void connectClient() {
        // Three calls make up the first round when the app has lists of its own:
        // registerClientWith, updateSharedDefaultsWith and reloadCloud. The count starts from
        // zero, so this must come before a test makes calls on the agent itself.
        client = std::make_unique<ClientXPC>(*platform, hooks());
        QTRY_VERIFY2_WITH_TIMEOUT(agent->calls().size() >= 3, "the client did not connect and send", kWaitMs);
    }

    std::unique_ptr<tw::platform::ClientCommunication> app() {
        auto proxy = agent->appProxy([](const tw::platform::XPCError& e) { qWarning("%s", e.description().c_str()); });
        if (!proxy) qFatal("no app connected");
        return proxy;
    }

private slots:
    void initTestCase() { tw::setMainBundleIdentifier("com.tarnwick.macos.agent"); }

    // The order follows the dependencies. The bus comes first because its address is handed to the
    // agent, the filter manager and the platform. The container root is set before the settings
    // suite is opened, and the configuration is loaded before any client exists, so a test starts
    // from a filter manager that has already answered.
    void init() {
        std::string why;
        bus = tw::test::PrivateBus::start(&why);
        // A machine where the private bus cannot start skips the test and gives the reason. From
        // here on, problems count as failures.
        if (!bus) QSKIP(why.c_str());
        dir = std::make_unique<tw::test::TempDir>("tw-client");
        setenv("TARNWICK_CONTAINER_ROOT", dir->path().c_str(), 1);
        agent = tw::test::StandInAgent::start(bus->address(), {true, true, true, true, "Tarnwick"}, &why);
        QVERIFY2(agent, why.c_str());
        filterManager = std::make_unique<tw::platform::FilterManager>(tw::platform::BusAddress::at(bus->address()),
                                                                      ClientXPC::machServiceName);
        bool loaded = false;
        // The answer is passed through the main queue, so the flag is written on the same thread
        // that polls it below. An error leaves it false and the wait runs out.
        filterManager->loadFromPreferences([&](auto error) { MainQueue::async([&, error] { loaded = !error; }); });
        QTRY_VERIFY2_WITH_TIMEOUT(loaded, "the stand-in's configuration did not load", kWaitMs);
        platform = std::make_unique<AppPlatform>(AppPlatform{*tw::platform::Bundle::atPath(dir->path())});
        platform->bus = tw::platform::BusAddress::at(bus->address());
        platform->filterManager = filterManager.get();
        platform->groupDefaults =
            tw::platform::DefaultsSuite::open(kAppGroup, kAppGroup, tw::platform::ContainerRole::app);
        // The app holds lists of its own unless a test says otherwise.
        platform->listsStoredAtStart = true;
        lines = std::make_unique<tw::test::AppLines>();
        hookCalls.clear();
        events.clear();
    }

    // The client goes first, because it was built on *platform and its hooks point into this
    // fixture. The bus is stopped after its users are gone, and the directory, which was set as
    // the container root, is removed last.
    void cleanup() {
        client.reset();
        agent.reset();
        platform.reset();
        filterManager.reset();
        lines.reset();
        bus.reset();
        dir.reset();
    }

    void connectsRegistersAndSendsAfterOneAndAHalfSeconds() {
        // Gives the suite a value to carry, so the test can check below that the second call
        // brought the suite's content and not just its name.
        platform->groupDefaults->set("WhiteListPrefs", "[]");
        // Taken before the client is constructed so that the measured span covers all three
        // delays. They add up to 1500 ms, and the check asks for at least 1450 ms, which leaves 50
        // ms for timers that fire a little early.
        const auto created = std::chrono::steady_clock::now();
        connectClient();
        const auto calls = agent->calls();
        QCOMPARE(agent->callNames(),
                 (std::vector<std::string>{"registerClientWith", "updateSharedDefaultsWith", "reloadCloud"}));
        QCOMPARE(QString::fromStdString(calls[0].argument), QString(ClientXPC::clientIdentifier));
        // 0.5 s to the first try, 0.5 s to the connection, 0.5 s to the calls.
        QVERIFY2(
            calls[0].at - created >= 1450ms,
            qPrintable(QString("registered after %1 ms")
                           .arg(std::chrono::duration_cast<std::chrono::milliseconds>(calls[0].at - created).count())));
        QVERIFY(calls[1].suite.count("WhiteListPrefs"));
        QTRY_VERIFY_WITH_TIMEOUT(lines->contains("Shared defaults updated: 1"), kWaitMs);
        const auto all = lines->all();
        const std::vector<std::string> expected{"Client XPC: Starting to observe agent status",
                                                "Client XPC: attempting to connect", "Client XPC: Resuming connection",
                                                "Client XPC: Connection resumed", "Shared defaults updated: 1"};
        // Checks order without demanding adjacency: each search starts at the previous match, so
        // other lines may stand in between, but an expected line that was logged too early is not
        // found and the test fails. The iterator need not step past a match because the expected
        // lines all differ.
        auto at = all.begin();
        for (const auto& line : expected) {
            at = std::find(at, all.end(), line);
            QVERIFY2(at != all.end(), line.c_str());
        }
    }

    void aFreshAppTakesTheExtensionsListsBeforeItSends() {
        // The extension holds a user's lists; this app never stored any (a second user, a new installation).
        const PropertyDictionary theirs{{"WhiteListPrefs", PropertyValue(R"([{"domain":"ok.example"}])")},
                                        {"BlackListPrefs", PropertyValue(R"([{"domain":"bad.example"}])")},
                                        {"appSettings", PropertyValue("[]")}};
        agent->updateSharedDefaultsWith(theirs, [](bool, const std::string&) {});
        platform->listsStoredAtStart = false;
        // An entry the user added before the lists came back stays, beside the extension's.
        const std::string mine = R"({"domain":"mine.example","managed":false,"title":"","type":"domain"})";
        platform->groupDefaults->set("BlackListPrefs", "[" + mine + "]");
        platform->standardDefaults =
            tw::platform::DefaultsSuite::open("com.tarnwick.macos.agent", kAppGroup, tw::platform::ContainerRole::app);
        int created = 0;
        auto h = hooks();
        h.createStores = [&] { ++created; };
        client = std::make_unique<ClientXPC>(*platform, h);
        // Already true on construction, before any connection, so the push asked for next falls
        // into the waiting period.
        QVERIFY(client->awaitingLists());
        // Asked for before the lists came back, a push is held.
        client->updateSharedDefaults();
        QTRY_VERIFY2_WITH_TIMEOUT(!client->awaitingLists(), "the lists were not taken back", kWaitMs);
        // Has to follow the wait for awaitingLists(). The seeding call above has the same name and
        // would satisfy this condition at once, before the client had sent anything.
        QTRY_VERIFY2_WITH_TIMEOUT(agent->callNames().back() == "updateSharedDefaultsWith", "nothing was sent", kWaitMs);
        const auto names = agent->callNames();
        // After the seeding call the client registers, fetches the lists, asks for the cloud
        // reload and then pushes once. The push held earlier and the one that belongs to the first
        // round end up as a single call; a second push would make the list six long and fail here.
        QCOMPARE(names, (std::vector<std::string>{"updateSharedDefaultsWith", "registerClientWith", "sharedDefaults",
                                                  "reloadCloud", "updateSharedDefaultsWith"}));
        QCOMPARE(created, 1); // before the push
        const auto pushed = agent->calls().back().suite;
        QCOMPARE(pushed.at("WhiteListPrefs"), theirs.at("WhiteListPrefs"));
        QCOMPARE(pushed.at("appSettings"), theirs.at("appSettings"));
        // The merged list has the extension's entry first and the app's own after it. The same
        // text must be both in the pushed suite and in the app's suite, so the merge was stored
        // and not just sent.
        const std::string both = R"([{"domain":"bad.example"},)" + mine + "]";
        QCOMPARE(pushed.at("BlackListPrefs"), PropertyValue(both));
        QCOMPARE(platform->groupDefaults->string("BlackListPrefs"), std::optional<std::string>(both));
        // The suite writer works on its own thread. Draining it makes sure a queued removal of the
        // pending mark has been carried out before the suite is read.
        SuiteWriter::shared().drain();
        QVERIFY(!platform->standardDefaults->object(ClientXPC::kListsPendingKey));
    }

    void aFailedTakeBackIsTriedAgainAtTheNextPush() {
        const PropertyDictionary theirs{{"BlackListPrefs", PropertyValue(R"([{"domain":"bad.example"}])")}};
        agent->updateSharedDefaultsWith(theirs, [](bool, const std::string&) {});
        platform->listsStoredAtStart = false;
        // The app's suite cannot be written (its lock cannot be taken), as on a full disk.
        const auto lock = platform->groupDefaults->path().string() + ".lock";
        // A lock file may be left from earlier writes and would keep the directory from being
        // created. A directory in its place makes opening the lock for writing fail even for root,
        // whom file permissions would not stop.
        std::filesystem::remove(lock);
        std::filesystem::create_directory(lock);
        client = std::make_unique<ClientXPC>(*platform, hooks());
        QTRY_VERIFY_WITH_TIMEOUT(lines->contains("Client XPC: the filter's lists could not be stored; the app's suite "
                                                 "is not sent"),
                                 kWaitMs);
        // The fetch itself worked, but the lists count as taken back only once they are stored, so
        // the client keeps waiting and holds its pushes. Sending now would replace the extension's
        // lists with a suite that lacks them.
        QVERIFY(client->awaitingLists());
        // Still broken: the push asks again and still sends nothing.
        lines->clear();
        client->updateSharedDefaults();
        QTRY_VERIFY_WITH_TIMEOUT(lines->contains("Client XPC: the filter's lists could not be stored; the app's suite "
                                                 "is not sent"),
                                 kWaitMs);
        // The last call is the fetch: the push led to another attempt, and nothing was sent after
        // it failed to store.
        QCOMPARE(agent->callNames().back(), std::string("sharedDefaults"));
        // Mended: the next push takes the lists in, then sends them.
        std::filesystem::remove(lock);
        // The same call as before, now with the lock path free. One call is enough to fetch, store
        // and push, without a new connection or a new client.
        client->updateSharedDefaults();
        QTRY_VERIFY2_WITH_TIMEOUT(!client->awaitingLists(), "the lists were not taken back", kWaitMs);
        QTRY_VERIFY2_WITH_TIMEOUT(agent->callNames().back() == "updateSharedDefaultsWith", "nothing was sent", kWaitMs);
        // The app had no deny list of its own here, so the extension's value comes back unchanged
        // rather than merged.
        QCOMPARE(agent->calls().back().suite.at("BlackListPrefs"), theirs.at("BlackListPrefs"));
    }

    void aPushCarriesEveryEditQueuedBeforeIt() {
        connectClient();
        // The writer is busy (a slow disk): an edit waits behind it, and the push is asked for meanwhile.
        std::mutex mutex;
        // Together with the mutex and the flag this forms a gate that holds the writer's thread
        // until the test opens it. The flag is the wait condition, so a spurious wake-up does not
        // open the gate.
        std::condition_variable wake;
        bool released = false;
        // Occupies the writer with a job that does not end until released is set, so whatever is
        // queued afterwards has to wait. The job refers to locals of this test and must have
        // finished before they go out of scope.
        SuiteWriter::shared().async([&] {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return released; });
        });
        bool written = false;
        SuiteWriter::shared().write(
            platform->groupDefaults,
            [](tw::platform::DefaultsSuite& suite) { return suite.set("BlackListPrefs", "edited"); },
            [&](bool ok) { written = ok; });
        // Asked for while the edit is still queued. The push must not block the caller, and it
        // must not go out with the suite as it stands, since that would leave the edit behind.
        client->updateSharedDefaults();
        // The main thread turns on while the disk is slow.
        bool ticked = false;
        // A zero timer fires on the next turn of the event loop. Seeing it fire shows that the
        // main thread is neither inside the push nor waiting for the writer.
        QTimer::singleShot(0, this, [&] { ticked = true; });
        QTRY_VERIFY_WITH_TIMEOUT(ticked, kWaitMs);
        // Confirms that the edit is still pending at this point. Without that, the check at the
        // end could pass even if the push ignored the queue.
        QVERIFY(!written);
        {
            // The flag changes under the mutex so that the waiting job cannot miss it between
            // testing and sleeping. The scope ends before notify_all, so the woken thread can take
            // the mutex right away.
            std::lock_guard lock(mutex);
            released = true;
        }
        wake.notify_all();
        client->drain();
        QTRY_VERIFY_WITH_TIMEOUT(written, kWaitMs);
        const auto calls = agent->calls();
        QCOMPARE(calls.back().name, std::string("updateSharedDefaultsWith"));
        // The pushed suite carries the value written after the push was asked for, so the content
        // is read when the push's turn comes and not when it is requested.
        QCOMPARE(calls.back().suite.at("BlackListPrefs"), PropertyValue("edited"));
    }

    void withoutAConnectionNothingIsSent() {
        // The three calls follow construction directly, well within the half second before the
        // first connection attempt, so each meets a client without a connection. Each logs a line
        // of its own and returns.
        client = std::make_unique<ClientXPC>(*platform, hooks());
        client->updateSharedDefaults();
        client->reloadCloud();
        client->updateGeoDefaults();
        QVERIFY(lines->contains("Failed to cast remote object proxy in shared defaults"));
        QVERIFY(lines->contains("Failed to cast remote object proxy in cloud reload"));
        QVERIFY(lines->contains("Failed to cast remote object proxy in geo data"));
        lines->clear();
        client->teardown();
        // The log was cleared just before, so the exact comparison also shows that a teardown
        // without a connection logs these two lines and no error.
        QCOMPARE(lines->all(), (std::vector<std::string>{">>> Tearing Down Client Agent",
                                                         ">>> completed tearing down xpc connection"}));
        QVERIFY(agent->calls().empty());
    }

    // Five prompts cover the two outcomes. E1 to E3 have both remoteAddress and remotePort and
    // become events, even with empty values as in E2. E4 lacks the address and E5 has neither, so
    // those two are logged and dropped.
    void blockedFlowsBecomeEvents() {
        connectClient();
        auto proxy = app();
        proxy->promptUserWithAboutFlow({{"remoteAddress", "203.0.113.50"}, {"remotePort", "80"}}, "ads.example.com",
                                       "curl", "Advertising", "E1", 12.0);
        proxy->promptUserWithAboutFlow({{"remoteAddress", ""}, {"remotePort", ""}}, "", "", "", "E2", 0);
        proxy->promptUserWithAboutFlow({{"remoteAddress", "198.51.100.1"}, {"remotePort", "443"}}, "x.example", "p",
                                       "No Such Title", "E3", 0);
        proxy->promptUserWithAboutFlow({{"remotePort", "80"}}, "a.example", "p", "Advertising", "E4", 0);
        proxy->promptUserWithAboutFlow({}, "b.example", "p", "Advertising", "E5", 0);
        // The rejected prompts are sent last. With calls handled in the order they were sent, the
        // second such line means that the three valid prompts have been handled too, and the
        // events can be counted without another wait.
        QTRY_COMPARE_WITH_TIMEOUT(
            lines->startingWith("Client: Got a prompt User call without valid flow info: ").size(), size_t(2), kWaitMs);
        QCOMPARE(events.size(), size_t(3));
        QCOMPARE(QString::fromStdString(events[0].id), QString("E1"));
        QCOMPARE(events[0].threatType, tw::ThreatType::Advertising);
        QCOMPARE(events[0].timestamp, 1800000000.25); // the app's clock, not the extension's epoch
        QCOMPARE(events[0].hostname, std::optional<std::string>("ads.example.com"));
        QCOMPARE(events[0].processName, std::optional<std::string>("curl"));
        QCOMPARE(events[0].ipAddress, std::optional<std::string>("203.0.113.50"));
        QCOMPARE(events[0].port, std::optional<std::string>("80"));
        // Empty values are recorded as they are; "" is the title of None.
        QCOMPARE(events[1].threatType, tw::ThreatType::None);
        QCOMPARE(events[1].ipAddress, std::optional<std::string>(""));
        // The title given for E3 matches no threat type. The event is still recorded, under None,
        // so an unknown title does not lose a blocked flow.
        QCOMPARE(events[2].threatType, tw::ThreatType::None);
        // The flow is printed as received: E4 shows its one entry, and the empty map of E5 appears
        // as [:].
        QCOMPARE(lines->startingWith("Client: Got a prompt User call").front(),
                 std::string(R"(Client: Got a prompt User call without valid flow info: ["remotePort": "80"])"));
        QCOMPARE(lines->startingWith("Client: Got a prompt User call").back(),
                 std::string("Client: Got a prompt User call without valid flow info: [:]"));
    }

    void reportsReachTheirHooks() {
        connectClient();
        auto proxy = app();
        proxy->updateProtectionStatus(true);
        proxy->updateRulesStatus(false);
        proxy->updateEventLogDefaults("[]");
        proxy->updateGeoDataDefaults(R"([{"pushed":1}])");
        // Four reports but three hook calls, because the protection status is just logged and has
        // no hook. Waiting for the last report's hook also covers the geo data, which is in the
        // suite by the time geoLogs runs.
        QTRY_COMPARE_WITH_TIMEOUT(hookCalls.size(), size_t(3), kWaitMs);
        QCOMPARE(hookCalls, (std::vector<std::string>{"rules false", "reloadEventLog []", "geoLogs"}));
        QVERIFY(lines->contains("Client: updateProtectionStatus"));
        QCOMPARE(platform->groupDefaults->string("geoData"), std::optional<std::string>(R"([{"pushed":1}])"));

        // Asked for: stored when there is one, nothing when there is none.
        hookCalls.clear();
        agent->setGeoLog(R"([{"asked":1}])");
        client->updateGeoDefaults();
        QTRY_COMPARE_WITH_TIMEOUT(hookCalls.size(), size_t(1), kWaitMs);
        QCOMPARE(platform->groupDefaults->string("geoData"), std::optional<std::string>(R"([{"asked":1}])"));
        // With no geo log to return, the request still goes out and is recorded by the agent, but
        // the hook must not run. After the drain the count is still the 1 left by the previous
        // request.
        agent->setGeoLog(std::nullopt);
        client->updateGeoDefaults();
        client->drain();
        QTRY_COMPARE_WITH_TIMEOUT(agent->callNames().back(), std::string("updateGeoDefaults"), kWaitMs);
        QCOMPARE(hookCalls.size(), size_t(1));
    }

    // Each row is a separate run of mirror(), with its own init() and cleanup(), so no row sees
    // what an earlier one stored.
    void mirror_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty map removes the six keys") << "empty";
        QTest::newRow("mistyped values keep the app's") << "mistyped";
        QTest::newRow("other keys are not copied") << "other";
    }
    void mirror() {
        QFETCH(QString, name);
        connectClient();
        auto suite = platform->groupDefaults;
        // Gives each of the six mirrored keys a value, plus events_log and unrelated, which are
        // not mirrored and must come through each row untouched.
        const PropertyDictionary before{{"WhiteListPrefs", "app allow"},      {"BlackListPrefs", "app deny"},
                                        {"geo_block_prefs", "app geo"},       {"appSettings", "app settings"},
                                        {"restrictionSettings", "app restr"}, {"lastUpdatedRules", Date{1000}},
                                        {"events_log", "app events"},         {"unrelated", true}};
        QVERIFY(suite->update(before, {}));

        PropertyDictionary sent;
        // The expected result starts as the app's suite. Each branch below applies the mirror's
        // rules to it: a mirrored key missing from what was sent is removed, one of the right type
        // is copied, and one of the wrong type keeps the app's value.
        PropertyDictionary after = before;
        if (name == "empty") {
            for (const char* key : ClientXPC::kMirroredKeys)
                after.erase(key);
        } else if (name == "mistyped") {
            // Three values have the wrong type: a number for a list, a text for the date and a
            // date for the settings. Those keys keep the app's values, the deny list is copied,
            // and the two keys not sent at all are removed.
            sent = {{"WhiteListPrefs", std::int64_t(5)},
                    {"BlackListPrefs", "ext deny"},
                    {"lastUpdatedRules", "yesterday"},
                    {"appSettings", Date{5}}};
            after.erase("geo_block_prefs");
            after.erase("restrictionSettings");
            after["BlackListPrefs"] = "ext deny";
        } else {
            // events_log, geoData and foo are sent but not mirrored: the app keeps its own
            // events_log and gains neither of the others. The two mirrored keys sent are copied,
            // and the remaining four go.
            sent = {{"events_log", "ext events"},
                    {"geoData", "ext geo"},
                    {"foo", std::int64_t(1)},
                    {"appSettings", "ext settings"},
                    {"lastUpdatedRules", Date{1800000000}}};
            for (const char* key : {"WhiteListPrefs", "BlackListPrefs", "geo_block_prefs", "restrictionSettings"})
                after.erase(key);
            after["appSettings"] = "ext settings";
            after["lastUpdatedRules"] = Date{1800000000};
        }
        app()->sendDefaultsToClientWith(sent);
        // Five reload hooks and one setRulesUpdate, whatever was sent. By the time the sixth has
        // run the suite is complete, so it can be compared directly below.
        QTRY_COMPARE_WITH_TIMEOUT(hookCalls.size(), size_t(6), kWaitMs);
        const std::vector<std::string> order{"restrictions", "settings", "allow", "deny", "geo"};
        QCOMPARE(std::vector<std::string>(hookCalls.begin(), hookCalls.begin() + 5), order);
        const std::string rulesUpdate = hookCalls[5];
        QCOMPARE(suite->dictionaryRepresentation(), after);
        // The text follows the suite after the mirror, not the message: a removed date gives "-",
        // a copied one is formatted from 1800000000, and a mistyped one leaves the app's date of
        // 1000 to be formatted.
        if (name == "empty") QCOMPARE(rulesUpdate, std::string("rulesUpdate -"));
        if (name == "other") QCOMPARE(rulesUpdate, "rulesUpdate " + tw::longDateString(1800000000));
        if (name == "mistyped") {
            QCOMPARE(rulesUpdate, "rulesUpdate " + tw::longDateString(1000));
            // One line for each of the three mistyped values; the missing keys are removed without
            // such a line.
            QCOMPARE(lines->startingWith("Client: sendDefaultsToClient: the extension's ").size(), size_t(3));
        }
        QVERIFY(lines->contains("Client: sendDefaultsToClient"));
    }

    void disablingTheFilterDropsTheConnection() {
        connectClient();
        QVERIFY(client->hasConnection());
        agent->setEnabled(false);
        QTRY_VERIFY2_WITH_TIMEOUT(lines->contains("Client XPC: connection invalidated"),
                                  "the connection was not invalidated", kWaitMs);
        // Checked without a wait, so the connection must already be dropped when the line about it
        // appears in the log.
        QVERIFY(!client->hasConnection());
        // Enabled again: a new connection, registered again.
        agent->setEnabled(true);
        // Counts registrations instead of comparing the whole list of calls, since the agent keeps
        // the first connection's calls as well. connectClient() accounts for one, so two means the
        // client registered again by itself. The signed type is what std::count returns, and
        // QCOMPARE needs both sides to match.
        auto registrations = [this] {
            const auto names = agent->callNames();
            return std::count(names.begin(), names.end(), "registerClientWith");
        };
        QTRY_COMPARE_WITH_TIMEOUT(registrations(), std::ptrdiff_t(2), kWaitMs);
        QVERIFY(client->hasConnection());
    }

    void callsToAGoneExtensionAreLogged() {
        connectClient();
        // The extension leaves while the bus stays up, unlike the next test, where the bus itself
        // goes. The failure arrives later than the call, hence the wait, and the line is matched
        // by its prefix because the error text follows it.
        agent->stop();
        client->reloadCloud();
        QTRY_VERIFY2_WITH_TIMEOUT(!lines->startingWith("Failed to update cloud reload: ").empty(),
                                  "the failed call was not logged", kWaitMs);
        QCOMPARE(lines->levelOf(lines->startingWith("Failed to update cloud reload: ").front()),
                 std::optional(tw::oslog::Level::error));
    }

    // The bus daemon goes away under a running app: every connection the app holds on it logs the loss, its
    // threads survive, and later uses fail with a logged error instead of aborting the program.
    void aLostBusIsLoggedAndSurvived() {
        tw::testsupport::LogCapture platformLines; // the platform layers log under their own subsystem
        auto logged = [&](const std::string& prefix) { return !platformLines.entries(prefix).empty(); };
        connectClient();
        tw::platform::DistributedNotificationCenter center(bus->address());
        std::string why;
        QVERIFY2(center.addObserver(
                     "com.tarnwick.test", [](const auto&, const auto&) {}, &why),
                 why.c_str());
        tw::platform::UserNotificationCenter user(bus->address(), "Tarnwick");
        std::optional<bool> authorized;
        // The answer is passed to the main queue before it is stored. Whether it was granted does
        // not matter here: having an answer shows that this connection worked before the bus went
        // away.
        user.requestAuthorization(
            0, [&](bool granted, auto) { MainQueue::async([&, granted] { authorized = granted; }); });
        QTRY_VERIFY_WITH_TIMEOUT(authorized.has_value(), kWaitMs);

        // Stops the daemon while the client, the filter manager and both notification centers
        // still hold connections to it. cleanup() resets the same pointer again, which does
        // nothing on an empty one.
        bus.reset();
        QTRY_VERIFY2_WITH_TIMEOUT(logged("Notifications: lost the session bus: "),
                                  "the notification center did not log the loss", kWaitMs);
        QTRY_VERIFY2_WITH_TIMEOUT(logged("XPC: lost the bus connection ("), "the IPC client did not log the loss",
                                  kWaitMs);
        QTRY_VERIFY2_WITH_TIMEOUT(logged("Filter manager: lost the bus connection ("),
                                  "the filter manager did not log the loss", kWaitMs);

        client->reloadCloud();
        QTRY_VERIFY2_WITH_TIMEOUT(!lines->startingWith("Failed to update cloud reload: ").empty(),
                                  "the call on the lost bus was not logged", kWaitMs);
        center.post("com.tarnwick.test", std::nullopt);
        // Flushing waits for the post to be dealt with, so the failure can be looked up in the log
        // right away, without polling.
        center.flush();
        QVERIFY(logged("Notification com.tarnwick.test not sent: "));
        // Two levels of optional: the outer one tells whether the callback ran, the inner one is
        // its error, empty on success. The wait looks at the outer level and the check after it at
        // the inner one.
        std::optional<std::optional<tw::platform::FilterManagerError>> loaded;
        filterManager->loadFromPreferences([&](auto error) { MainQueue::async([&, error] { loaded = error; }); });
        QTRY_VERIFY_WITH_TIMEOUT(loaded.has_value(), kWaitMs);
        QVERIFY(loaded->has_value());
        std::optional<std::string> failure;
        // Emptied so that the wait below cannot be met by the answer from before the bus was lost.
        authorized.reset();
        user.requestAuthorization(0, [&](bool granted, auto error) {
            MainQueue::async([&, granted, error] {
                authorized = granted;
                failure = error;
            });
        });
        // Both variables are set in one job on the main queue, so once the first is seen here the
        // error text is in place as well.
        QTRY_VERIFY_WITH_TIMEOUT(authorized.has_value(), kWaitMs);
        QVERIFY(!*authorized);
        QVERIFY(failure.has_value());
    }
};

QTEST_GUILESS_MAIN(ClientXPCTest)
#include "ClientXPCTest.moc"
