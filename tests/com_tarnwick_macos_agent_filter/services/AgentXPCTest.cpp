// The daemon's IPC endpoint on a private dbus-daemon, with copies of the bus test client standing in for the
// desktop app ("Tarnwick"), the tray helper ("TarnwickHelper") and near misses ("tarnwick", "TarnwickX").

#include "com_tarnwick_macos_agent_filter/services/AgentXPC.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterDataProvider.h"
#include "com_tarnwick_macos_agent_filter/services/AgentProviderServices.h"
#include "tests/support/CallRecord.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestClient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sdbus-c++/sdbus-c++.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <thread>

using namespace tw;
using namespace std::chrono_literals;
using tw::platform::Date;
using tw::platform::DefaultsSuite;
using tw::platform::PropertyDictionary;
using tw::platform::PropertyValue;
using tw::test::ChildProcess;
using tw::testing::eventually;
using Json = nlohmann::json;

namespace {

/// What the endpoint asked of the rest of the daemon, in order.
class HookRecord : public tw::testing::CallRecord {
public:
    // A gate that holds the cache-clearing hook until opened (to catch a call in the middle).
    void closeGate() {
        // Takes effect for the next hook that reaches passGate, so it has to be called before the
        // command whose handling should be held.
        std::lock_guard lock(m_mutex);
        m_gateClosed = true;
    }
    void openGate() {
        {
            // The flag changes under the lock that passGate's wait uses, so the wake-up cannot be
            // missed; the block ends before notify_all so that the woken thread finds the lock
            // free.
            std::lock_guard lock(m_mutex);
            m_gateClosed = false;
        }
        m_changed.notify_all();
    }
    // True once a hook stands in the closed gate, false if none arrives in time. After true, the
    // call under test is known to be unfinished.
    bool waitUntilHeld(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [this] { return m_held; });
    }
    // Called from the cache-clearing hook. With the gate open it returns at once; with the gate
    // closed it reports itself as held, wakes waitUntilHeld and blocks the calling thread until
    // openGate.
    void passGate() {
        std::unique_lock lock(m_mutex);
        if (!m_gateClosed) return;
        m_held = true;
        m_changed.notify_all();
        // The wait gives up the mutex, without which openGate could never change the flag. One
        // condition variable serves both directions, so each waiter checks its own flag.
        m_changed.wait(lock, [this] { return !m_gateClosed; });
        m_held = false;
    }

private:
    // Guards the two flags below; the recorded calls are kept by the base class.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_gateClosed = false;
    // True while a hook is blocked in passGate.
    bool m_held = false;
};

// Sets up a complete endpoint for each test: a private bus, two defaults suites in files, stores
// and settings over the group suite, and hooks that record what they are asked. Clients are
// separate processes, so the endpoint sees real executables under the chosen names.
class AgentXPCTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        m_bus = tw::test::PrivateBus::start(&why);
        // Without a bus the test is skipped, not failed. TearDown still runs after a skip, which
        // is why it checks m_xpc for null.
        if (!m_bus) GTEST_SKIP() << why;
        std::filesystem::create_directories(m_dir.path() / "bin");
        m_group = DefaultsSuite::openFile(m_dir.path() / "group.json");
        m_standard = DefaultsSuite::openFile(m_dir.path() / "standard.json");
        ASSERT_TRUE(m_group && m_standard);
        m_xpc = makeEndpoint(m_group);
        m_xpc->startListener();
        ASSERT_TRUE(m_xpc->isListening());
    }

    // The hooks capture this fixture, and the members they use are declared after m_xpc, so they
    // would be destroyed before it. Shutting the endpoint down and releasing it here ends its use
    // of them in time.
    void TearDown() override {
        // The flag is global to the process; a test that set it would otherwise pass it on to the
        // next one.
        isFilterActive = false;
        m_clients.clear();
        if (m_xpc) m_xpc->shutdown();
        m_xpc.reset();
    }

    // Also replaces m_events, m_allow and m_settings, so these members belong to the endpoint made
    // last. A null group is accepted and stands for a suite that could not be opened.
    std::shared_ptr<AgentXPC> makeEndpoint(std::shared_ptr<DefaultsSuite> group) {
        AgentXPC::Parts parts;
        parts.bus = platform::BusAddress::at(m_bus->address());
        parts.groupDefaults = group;
        parts.standardDefaults = m_standard;
        m_events = std::make_shared<EventService>(group);
        parts.events = m_events;
        // No built-in entries, so the lists contain just what a test stores or pushes.
        m_allow = std::make_shared<AgentAllowDenyBase>(group, "WhiteListPrefs", std::vector<std::string>{},
                                                       std::vector<std::string>{}, std::vector<std::string>{});
        parts.allowRules = m_allow;
        // No member keeps the deny store; tests see its work in BlackListPrefs and in the settings
        // snapshot.
        parts.denyRules = std::make_shared<AgentAllowDenyBase>(group, "BlackListPrefs", std::vector<std::string>{},
                                                               std::vector<std::string>{}, std::vector<std::string>{});
        m_settings = std::make_shared<AgentDefaults>(group);
        parts.settings = m_settings;
        auto& h = parts.hooks;
        // The hook can run on a thread of the endpoint while the test changes the log, hence the
        // mutex here and in setGeoLog.
        h.loadGeoDataString = [this]() -> std::optional<std::string> {
            std::lock_guard lock(m_geoMutex);
            return m_geoLog;
        };
        // The gate comes before the record, so while a push is held its clearVerdictCaches is not
        // yet in the list.
        h.clearVerdictCaches = [this] {
            m_hooks.passGate();
            m_hooks.add("clearVerdictCaches");
        };
        h.reloadGeoRules = [this] { m_hooks.add("reloadGeoRules"); };
        // A std::set iterates in sorted order, so the recorded text does not depend on the order
        // of the stored list: ru and cn give "setBlockedCountries cn ru".
        h.setBlockedCountries = [this](const std::set<std::string>& codes) {
            std::string all;
            for (const auto& c : codes)
                all += " " + c;
            m_hooks.add("setBlockedCountries" + all);
        };
        h.rulesInitialized = [this] { return m_rulesInitialized.load(); };
        h.startCloudReload = [this] { m_hooks.add("startCloudReload"); };
        return AgentXPC::create(std::move(parts));
    }

    /// Starts a copy of the test client under `name` and opens its connection.
    ChildProcess& client(const std::string& name) {
        auto child = tw::test::startTestClient(m_dir.path() / "bin", name, m_bus->address());
        EXPECT_TRUE(child) << "cannot start " << name;
        // The vector holds pointers, so the reference returned here stays valid when later clients
        // make the vector grow.
        m_clients.push_back(std::move(child));
        auto& c = *m_clients.back();
        c.send("connect");
        // Waiting for the connection lets the caller send commands at once.
        EXPECT_TRUE(c.waitFor("connected ")) << name;
        return c;
    }
    /// A command and the first line that answers it ("reply <method>" or "error <method>").
    std::string ask(ChildProcess& c, const std::string& command, const std::string& method) {
        // Either a reply or an error may come, so the two are polled in turn, 20 ms each, for
        // about ten seconds. A reply keeps the method name, as in "reply agentState {...}"; an
        // error loses it and reads "error org.freedesktop...", so that tests can compare the error
        // name directly.
        c.send(command);
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
            if (auto reply = c.waitFor("reply " + method, 20ms)) return "reply " + method + *reply;
            if (auto error = c.waitFor("error " + method, 20ms)) return "error" + *error;
        }
        // A timeout becomes a text that equals no expected answer, and the failed comparison then
        // shows which command went unanswered.
        return "(no answer to " + command + ")";
    }
    bool logged(const std::string& line) { return m_log.contains(line); }
    int loggedCount(const std::string& line) { return m_log.count(line); }
    // No value means that there is no geo log, which the app sees as "nil"; this differs from an
    // empty list, "[]".
    void setGeoLog(std::optional<std::string> geo) {
        std::lock_guard lock(m_geoMutex);
        m_geoLog = std::move(geo);
    }

    // Declared first and so destroyed last, after everything that is connected to it.
    std::unique_ptr<tw::test::PrivateBus> m_bus;
    tw::test::TempDir m_dir{"tw-agent-xpc"};
    std::shared_ptr<DefaultsSuite> m_group, m_standard;
    std::shared_ptr<AgentAllowDenyBase> m_allow;
    std::shared_ptr<AgentDefaults> m_settings;
    std::shared_ptr<EventService> m_events;
    std::shared_ptr<AgentXPC> m_xpc;
    std::vector<std::unique_ptr<ChildProcess>> m_clients;
    HookRecord m_hooks;
    // Atomic, because the test sets it while a hook may read it on another thread.
    std::atomic<bool> m_rulesInitialized{false};
    // Captures from the fixture's construction on, so the lines logged during SetUp count too.
    tw::testsupport::LogCapture m_log;
    std::mutex m_geoMutex;
    std::optional<std::string> m_geoLog;
};

// connectedClients() is keyed by these two identifiers.
const std::string kClient = AgentXPC::clientIdentifier;
const std::string kHelper = AgentXPC::helperIdentifier;

} // namespace

// The app is filed under one identifier, so a second app takes the place of the first while the
// first still runs. The late end of the first must then not remove the entry that now belongs to
// the second.
TEST_F(AgentXPCTest, FilesTheAppAndTheHelperByExecutableNameAndANewerConnectionReplacesTheOlder) {
    auto& first = client("Tarnwick");
    EXPECT_EQ(ask(first, "register " + kClient, "registerClientWith"), "reply registerClientWith");
    EXPECT_TRUE(eventually([&] { return logged("Agent: Registering com.tarnwick.macos.agent.client"); }));
    auto& helper = client("TarnwickHelper");
    // The helper never registers here; its first call is enough to have it filed, as the count of
    // two below shows.
    EXPECT_EQ(ask(helper, "agentState", "agentState"), R"(reply agentState {"active":false})");

    auto filed = m_xpc->connectedClients();
    ASSERT_EQ(filed.size(), 2u);
    const std::string firstName = filed.at(kClient);

    auto& second = client("Tarnwick");
    EXPECT_EQ(ask(second, "register " + kClient, "registerClientWith"), "reply registerClientWith");
    const std::string secondName = m_xpc->connectedClients().at(kClient);
    EXPECT_NE(secondName, firstName);

    // The first app goes away: its invalidation removes only itself.
    first.send("quit");
    first.wait();
    ASSERT_TRUE(eventually([&] { return logged("Agent: XPC Connection invalidated"); }));
    // Lets the endpoint finish its pending work before the table is read.
    m_xpc->drain();
    EXPECT_EQ(m_xpc->connectedClients().at(kClient), secondName);
    // The entry in the table is also the one that is called: the status reaches the second app.
    m_xpc->updateRulesStatus(true);
    EXPECT_TRUE(second.waitFor("call updateRulesStatus [true]"));
}

// Names are compared in full and with letter case. These three differ by case or by an added
// letter, so their calls are answered, but even an explicit registration does not get them filed.
TEST_F(AgentXPCTest, NearMissNamesAreServedButNeverCalledBack) {
    for (const char* name : {"tarnwick", "TarnwickX", "TarnwickHelperX"}) {
        auto& peer = client(name);
        EXPECT_EQ(ask(peer, "agentState", "agentState"), R"(reply agentState {"active":false})") << name;
        EXPECT_EQ(ask(peer, "register " + kClient, "registerClientWith"), "reply registerClientWith") << name;
        EXPECT_TRUE(logged(std::string("Agent: Ignoring Process ") + name)) << name;
    }
    EXPECT_TRUE(m_xpc->connectedClients().empty());
    m_xpc->updateProtectionStatus(true);
    m_xpc->updateRulesStatus(true);
    m_xpc->promptUser({{"remoteAddress", "192.0.2.9"}, {"remotePort", "443"}}, "x.example", "curl", "Advertising", "id",
                      1.0);
    // Without the drain, silence at the peers could simply mean that the calls had not gone out
    // yet.
    m_xpc->drain();
    for (auto& c : m_clients)
        EXPECT_FALSE(c->waitFor("call ", 200ms));
}

// Each callback has one receiver: the protection status goes to the helper, and rules status,
// prompts and event log go to the app. Both are connected here, so a call sent to the wrong one
// would show.
TEST_F(AgentXPCTest, TheHelperGetsOnlyTheProtectionStatusAndTheAppEverythingElse) {
    auto& helper = client("TarnwickHelper");
    helper.send("helper");
    EXPECT_TRUE(helper.waitFor("status 0"));
    EXPECT_TRUE(eventually([&] { return logged("Agent: Registering com.tarnwick.macos.agent.helper"); }));
    auto& app = client("Tarnwick");
    EXPECT_EQ(ask(app, "register " + kClient, "registerClientWith"), "reply registerClientWith");

    m_xpc->updateProtectionStatus(true);
    m_xpc->updateRulesStatus(true);
    m_xpc->promptUser({{"remoteAddress", "192.0.2.9"}, {"remotePort", "443"}}, "ads.example", "curl", "Advertising",
                      "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", 1733000000.5);
    m_xpc->pushEventLog("[]");
    m_xpc->drain();

    EXPECT_TRUE(helper.waitFor("call updateProtectionStatus [true]"));
    EXPECT_TRUE(logged("Agent: Update protection status 1"));
    EXPECT_TRUE(app.waitFor("call updateRulesStatus [true]"));
    EXPECT_TRUE(logged("Agent: Update rules status 1"));
    auto prompt = app.waitFor("call promptUserWithAboutFlow ");
    ASSERT_TRUE(prompt);
    // Compared as parsed JSON, so that the order of keys in the flow does not matter; the order of
    // the six arguments does.
    EXPECT_EQ(Json::parse(*prompt), Json::parse(R"([{"remoteAddress":"192.0.2.9","remotePort":"443"},"ads.example",
        "curl","Advertising","E621E1F8-C36C-495A-93FC-0C247A3E6E5F",1733000000.5])"));
    EXPECT_TRUE(app.waitFor("call updateEventLogDefaults [\"[]\"]"));
    EXPECT_FALSE(app.waitFor("call updateProtectionStatus", 100ms));
    // Counts every call the helper received, which rules out that it got the app's calls as well.
    EXPECT_EQ(helper.linesStartingWith("call ").size(), 1u);
}

TEST_F(AgentXPCTest, TheAppGetsTheEventLogAndTheGeoLogWhenItConnects) {
    // Nothing stored: nothing is pushed.
    auto& bare = client("Tarnwick");
    EXPECT_EQ(ask(bare, "register " + kClient, "registerClientWith"), "reply registerClientWith");
    EXPECT_FALSE(bare.waitFor("call ", 300ms));

    const std::string events = R"([{"id":"a","threatType":2,"timestamp":1733000000}])";
    const std::string geo = R"([{"id":"B","ipAddress":"198.51.100.4"}])";
    // Written straight into the suite while the first app is already connected; the next app
    // connects with both logs present.
    ASSERT_TRUE(m_group->set("events_log", events));
    setGeoLog(geo);
    auto& app = client("Tarnwick");
    EXPECT_EQ(ask(app, "agentState", "agentState"), R"(reply agentState {"active":false})");
    // The client prints the arguments as a JSON array, so the log appears as one string inside it,
    // with its quotes escaped.
    EXPECT_EQ(app.waitFor("call updateEventLogDefaults "), Json::array({events}).dump());
    EXPECT_EQ(app.waitFor("call updateGeoDataDefaults "), Json::array({geo}).dump());
    // The helper gets neither.
    auto& helper = client("TarnwickHelper");
    EXPECT_EQ(ask(helper, "agentState", "agentState"), R"(reply agentState {"active":false})");
    EXPECT_FALSE(helper.waitFor("call ", 300ms));
}

// The app replaces its alerts with the log it is sent on connecting: a block recorded just before (its write still
// waiting for the suite's lock) is in that log, and blocks reported after the connection come after the log.
TEST_F(AgentXPCTest, TheLogSentOnConnectingHoldsEveryEarlierBlockAndPrecedesLaterReports) {
    const double now = double(std::time(nullptr));
    std::vector<EventLog> full;
    // A thousand events, one second apart, from an hour ago up to 2601 seconds ago, all older than
    // the block added below.
    for (int i = 0; i < 1000; ++i) {
        EventLog event;
        event.id = "earlier-" + std::to_string(i);
        event.threatType = ThreatType::Advertising;
        event.timestamp = now - 3600 + i;
        event.hostname = "ads" + std::to_string(i) + ".example.com";
        full.push_back(event);
    }
    ASSERT_TRUE(m_group->set("events_log", encodeList(full))); // a full log takes a while to send
    auto& app = client("Tarnwick");

    // The lock file lies beside the suite's file and carries its name plus ".lock".
    const auto lockPath = m_dir.path() / "group.json.lock";
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // An flock lock belongs to the open file, not to the process, so holding it here also stops a
    // writer in this same process that opened the lock file itself.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    EventLog block;
    block.id = "just-before";
    block.threatType = ThreatType::BotNet;
    block.timestamp = now;
    m_events->addEvent(block); // its write waits for the lock
    // Releases the lock after 300 ms, so that the app registers while the write of the block is
    // still waiting. Until the join, only EXPECT is used: an early return would destroy a running
    // thread object, and that ends the whole program.
    std::thread release([lock] {
        std::this_thread::sleep_for(300ms);
        ::flock(lock, LOCK_UN);
        ::close(lock);
    });
    EXPECT_EQ(ask(app, "register " + kClient, "registerClientWith"), "reply registerClientWith");
    for (int i = 0; i < 5; ++i) {
        // Sent right after the registration was answered, when the large log may still be on its
        // way to the app.
        m_xpc->promptUser({{"remoteAddress", "192.0.2.9"}, {"remotePort", "443"}}, "ads.example", "curl", "Advertising",
                          "after-" + std::to_string(i), now);
    }
    release.join();
    m_xpc->drain();

    auto pushed = app.waitFor("call updateEventLogDefaults ");
    ASSERT_TRUE(pushed) << "the app was sent no log";
    const auto log = decodeList<EventLog>(Json::parse(*pushed).at(0).get<std::string>());
    ASSERT_TRUE(log);
    // The log held 1000 events and one was added, yet it still has 1000: an older event made room,
    // and the new block stands at the end.
    EXPECT_EQ(log->size(), 1000u);
    EXPECT_EQ(log->back().id, "just-before") << "the block recorded before the connection is not in the log";
    ASSERT_TRUE(eventually([&] { return app.linesStartingWith("call promptUserWithAboutFlow").size() == 5; }));
    const auto calls = app.linesStartingWith("call ");
    // One log and five reports.
    ASSERT_EQ(calls.size(), 6u);
    // The lines come back without the "call " they were searched by, so the method name stands
    // first.
    EXPECT_TRUE(calls.front().starts_with("updateEventLogDefaults"))
        << "a report overtook the log: " << calls.front().substr(0, 80);
    // Call 0 is the log, so call i must carry the report "after-" plus i - 1; this also checks
    // that the reports kept their order.
    for (std::size_t i = 1; i < calls.size(); ++i)
        EXPECT_NE(calls[i].find("\"after-" + std::to_string(i - 1) + "\""), std::string::npos)
            << calls[i].substr(0, 80);
}

TEST_F(AgentXPCTest, AgentStateFollowsTheFilter) {
    auto& helper = client("TarnwickHelper");
    EXPECT_EQ(ask(helper, "agentState", "agentState"), R"(reply agentState {"active":false})");
    // The endpoint reads the flag with each question: the same connection gets a new answer
    // without any notice of the change.
    isFilterActive = true; // the data filter's flag
    EXPECT_EQ(ask(helper, "agentState", "agentState"), R"(reply agentState {"active":true})");
    helper.send("helper");
    EXPECT_TRUE(helper.waitFor("status 1"));
}

TEST_F(AgentXPCTest, GeoLogAndCloudReload) {
    auto& app = client("Tarnwick");
    EXPECT_EQ(ask(app, "geo", "updateGeoDefaults"), "reply updateGeoDefaults nil");
    setGeoLog("[]");
    EXPECT_EQ(ask(app, "geo", "updateGeoDefaults"), "reply updateGeoDefaults []");
    EXPECT_EQ(loggedCount("Agent: updateGeoDefaults"), 2);

    // Before the rules were loaded a reload only logs.
    EXPECT_EQ(ask(app, "reloadCloud", "reloadCloud"), "reply reloadCloud");
    EXPECT_TRUE(logged("Agent: Reloading Settings Triggered"));
    // The hook is not reached while rulesInitialized says false, though the app still gets its
    // reply.
    EXPECT_TRUE(m_hooks.calls().empty());
    m_rulesInitialized = true;
    EXPECT_EQ(ask(app, "reloadCloud", "reloadCloud"), "reply reloadCloud");
    EXPECT_EQ(m_hooks.calls(), std::vector<std::string>{"startCloudReload"});
}

// The app is the master of the settings and the daemon of its two logs. A push therefore removes
// keys it does not name, such as "stale", but the pushed copies of events_log and geoData are
// ignored.
TEST_F(AgentXPCTest, APushReplacesTheWholeSuiteButKeepsTheDaemonsOwnLogs) {
    ASSERT_TRUE(m_group->update({{"stale", "gone after the push"},
                                 {"events_log", "daemon events"},
                                 {"geoData", "daemon geo"},
                                 {"WhiteListPrefs", "[]"}},
                                {}));
    const PropertyDictionary pushed{
        {"lastUpdatedRules", Date{1733000000.25}},
        {"LaunchLogin", true},
        {"count", std::int64_t{3}},
        {"events_log", "the app's older copy"},
        {"geoData", "the app's older copy"},
        {"WhiteListPrefs", R"([{"domain":"pushed.example","type":"domain","managed":false,"title":"t"}])"},
        {"geo_block_prefs",
         R"([{"code":"ru","country":"Russia","managed":false},{"code":"cn","country":"China","managed":true}])"},
    };
    auto& app = client("Tarnwick");
    EXPECT_EQ(ask(app, "push " + PropertyValue(pushed).toJson().dump(), "updateSharedDefaultsWith"),
              "reply updateSharedDefaultsWith 1");

    auto after = m_group->dictionaryRepresentation();
    // The expected suite is the pushed one with the daemon's two logs put back and the list that
    // the deny store writes.
    PropertyDictionary expected = pushed;
    expected["events_log"] = "daemon events";
    expected["geoData"] = "daemon geo";
    expected["BlackListPrefs"] = "[]"; // the deny store's reload writes its (empty) list back
    EXPECT_EQ(PropertyValue(after).toJson(), PropertyValue(expected).toJson());
    EXPECT_EQ(after.at("lastUpdatedRules").type(), PropertyValue::Type::date) << "a date stays a date";
    EXPECT_TRUE(logged("Agent: Shared defaults updated"));
    // The order counts as well: caches first, then the geo rules, then the countries.
    EXPECT_EQ(m_hooks.calls(),
              (std::vector<std::string>{"clearVerdictCaches", "reloadGeoRules", "setBlockedCountries cn ru"}));
    // The snapshot and the allow store are separate readers of the suite, so each is checked for
    // the pushed domain.
    EXPECT_EQ(m_settings->snapshot()->domainWhiteList, std::vector<std::string>{"pushed.example"})
        << "snapshot reloaded";
    EXPECT_TRUE(m_allow->itemState().count(RuleKey{RuleType::domain, "pushed.example"})) << "stores reloaded";

    // An empty suite empties everything but the two kept logs, and still reloads.
    m_hooks.clear();
    EXPECT_EQ(ask(app, "push {}", "updateSharedDefaultsWith"), "reply updateSharedDefaultsWith 1");
    // Both lists are back as "[]" although the push held nothing, because reloading a store writes
    // an empty list where the key is missing.
    EXPECT_EQ(PropertyValue(m_group->dictionaryRepresentation()).toJson(),
              PropertyValue(PropertyDictionary{{"events_log", "daemon events"},
                                               {"geoData", "daemon geo"},
                                               {"WhiteListPrefs", "[]"},
                                               {"BlackListPrefs", "[]"}})
                  .toJson());
    // A key the suite no longer holds gives the snapshot no reading, so it keeps the countries it had.
    EXPECT_EQ(m_hooks.calls(),
              (std::vector<std::string>{"clearVerdictCaches", "reloadGeoRules", "setBlockedCountries cn ru"}));
}

TEST_F(AgentXPCTest, APushThatCannotBeStoredIsAnsweredFalse) {
    // The first endpoint has to leave the bus before the second one can serve under the same name.
    m_xpc->shutdown();
    m_xpc = makeEndpoint(nullptr); // the suite could not be opened
    m_xpc->startListener();
    auto& app = client("Tarnwick");
    // The digit is the success flag and the text after it the reason; a successful push is
    // answered with "1" alone.
    EXPECT_EQ(ask(app, "push {\"k\":\"v\"}", "updateSharedDefaultsWith"),
              "reply updateSharedDefaultsWith 0 the filter's defaults suite could not be opened; nothing was replaced");
    // Everything derived from the suite is still reloaded.
    EXPECT_EQ(m_hooks.calls().size(), 3u);
}

TEST_F(AgentXPCTest, APushWithAListThatCannotBeReadIsRefusedWithTheReasonAndChangesNothing) {
    const std::string denyRows = R"([{"domain":"deny.example","type":"domain","managed":false,"title":""}])";
    ASSERT_TRUE(m_group->update({{"BlackListPrefs", denyRows}, {"WhiteListPrefs", "[]"}, {"other", "kept"}}, {}));
    // The suite was changed directly, so the settings and the store must be told to read it;
    // otherwise deny.example would not be in force before the pushes.
    m_settings->loadDefaults();
    m_allow->reload();
    const auto before = m_group->dictionaryRepresentation();
    auto& app = client("Tarnwick");

    struct Case {
        const char* name;
        const char* key;
        PropertyValue value;
        std::string reason; // how the answer begins after "0 "
    };
    const Case cases[] = {
        {"deny list not JSON", "BlackListPrefs",
         "[{\"domain\":", "the deny list (BlackListPrefs) cannot be read: the text is not JSON"},
        {"deny list one object", "BlackListPrefs", R"({"domain":"a.example","type":"domain"})",
         "the deny list (BlackListPrefs) cannot be read: the JSON text holds an object, not a list; the filter keeps "
         "its previous settings"},
        {"allow list a Bool", "WhiteListPrefs", true,
         "the allow list (WhiteListPrefs) cannot be read: it holds a Bool, not the list's JSON text; the filter keeps "
         "its previous settings"},
        {"countries a number", "geo_block_prefs", std::int64_t{5},
         "the list of blocked countries (geo_block_prefs) cannot be read: it holds an integer, not the list's JSON "
         "text"},
    };
    for (const auto& c : cases) {
        m_hooks.clear();
        m_log.clear();
        // A push that would be accepted as it is; the case then spoils one key, so a refusal can
        // come only from that key. "new" would betray a push that was stored in part.
        PropertyDictionary pushed{{"WhiteListPrefs", "[]"}, {"BlackListPrefs", "[]"}, {"new", "not applied"}};
        pushed[c.key] = c.value;
        const auto answer = ask(app, "push " + PropertyValue(pushed).toJson().dump(), "updateSharedDefaultsWith");
        // Only the beginning is compared, since some reasons in the table are given without their
        // ending.
        EXPECT_EQ(answer.rfind("reply updateSharedDefaultsWith 0 " + c.reason, 0), 0u) << c.name << ": " << answer;
        EXPECT_EQ(m_log.startingWith("Agent: => Shared defaults not applied: " + c.reason).size(), 1u) << c.name;
        // Nothing changed: the suite, the caches, the lists in force.
        EXPECT_EQ(m_group->dictionaryRepresentation(), before) << c.name;
        // No hook ran, so the refusal came before the caches were touched.
        EXPECT_TRUE(m_hooks.calls().empty()) << c.name;
        // deny.example is still in force, although the push held another deny list.
        EXPECT_EQ(m_settings->snapshot()->domainBlackList, std::vector<std::string>{"deny.example"}) << c.name;
    }

    // A list with a damaged row is a list: its other rows apply. The empty text leaves the countries to their
    // defaults, as the app of a fresh installation does.
    const PropertyDictionary readable{
        {"BlackListPrefs", R"(["bare", {"domain":"other.example","type":"domain","managed":false,"title":""}])"},
        {"geo_block_prefs", ""}};
    // The row "bare" is passed over and other.example takes effect, on the same connection that
    // was refused before.
    EXPECT_EQ(ask(app, "push " + PropertyValue(readable).toJson().dump(), "updateSharedDefaultsWith"),
              "reply updateSharedDefaultsWith 1");
    EXPECT_EQ(m_settings->snapshot()->domainBlackList, std::vector<std::string>{"other.example"});
}

// The two suites share no key, so a mixture would show keys of both. Which of them wins is left
// open; it only has to be complete.
TEST_F(AgentXPCTest, ConcurrentPushesLeaveOneWholeSuiteNeverAMixture) {
    auto& a = client("Tarnwick");
    auto& b = client("TarnwickHelper");
    PropertyDictionary suiteA, suiteB;
    for (int i = 0; i < 50; ++i) {
        suiteA["a" + std::to_string(i)] = "A";
        suiteB["b" + std::to_string(i)] = "B";
    }
    const std::string pushA = "push " + PropertyValue(suiteA).toJson().dump();
    const std::string pushB = "push " + PropertyValue(suiteB).toJson().dump();
    for (int round = 0; round < 10; ++round) {
        // Neither client waits for its answer before the next push, so pushes from two connections
        // can meet inside the endpoint.
        a.send(pushA);
        b.send(pushB);
    }
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(a.waitFor("reply updateSharedDefaultsWith 1"));
        ASSERT_TRUE(b.waitFor("reply updateSharedDefaultsWith 1"));
    }
    auto after = m_group->dictionaryRepresentation();
    // These two keys are written by the stores' reload after a push, not by the clients, and would
    // spoil the comparison.
    after.erase("WhiteListPrefs");
    after.erase("BlackListPrefs");
    EXPECT_TRUE(after == suiteA || after == suiteB) << PropertyValue(after).toJson().dump();
}

TEST_F(AgentXPCTest, APeerWhoseExecutableCannotBeReadIsRefused) {
    auto& peer = client("Tarnwick");
    // The main thread exits: /proc/PID/exe can no longer be read, though the process goes on.
    peer.send("leaderexit");
    // The first call must come after the exit, so that the endpoint looks the peer up when its
    // executable can no longer be read.
    ASSERT_TRUE(peer.waitFor("leader exited"));
    const auto answer = ask(peer, "agentState", "agentState");
    EXPECT_EQ(answer.rfind("error org.freedesktop.DBus.Error.AccessDenied", 0), 0u) << answer;
    EXPECT_EQ(ask(peer, "register " + kClient, "registerClientWith")
                  .rfind("error org.freedesktop.DBus.Error.AccessDenied", 0),
              0u);
    EXPECT_TRUE(logged("Agent: Could not get process name"));
    EXPECT_TRUE(logged("Agent: Invalid process name rejecting connection"));
    // Two calls were refused but the line was logged once: the verdict is kept for the connection.
    EXPECT_EQ(loggedCount("Agent: Invalid process name rejecting connection"), 1) << "vetted once";
    EXPECT_TRUE(m_xpc->connectedClients().empty());
}

TEST_F(AgentXPCTest, WrongArgumentTypesAreAnsweredWithAnErrorAndChangeNothing) {
    ASSERT_TRUE(m_group->set("kept", "as it was"));
    const auto before = PropertyValue(m_group->dictionaryRepresentation()).toJson();
    // Calls from the test process itself over a plain connection, which allows argument types of
    // the test's own choosing.
    auto caller = sdbus::createSessionBusConnectionWithAddress(m_bus->address());
    auto proxy = sdbus::createProxy(*caller, AgentXPC::machServiceName, platform::kAgentObjectPath);
    // Gives the D-Bus error name, or "served" if the call went through, so each case below is one
    // comparison.
    auto call = [&](auto&&... args) -> std::string {
        try {
            proxy->callMethod("updateSharedDefaultsWith")
                .onInterface(platform::kAgentInterfaceName)
                .withArguments(args...);
            return "served";
        } catch (const sdbus::Error& e) {
            return e.getName();
        }
    };
    EXPECT_EQ(call(std::string("a text, not a dictionary")), platform::xpc_errors::invalidArgs);
    // A dictionary of plain texts has another D-Bus signature than one of variants, even though
    // its content would be acceptable.
    EXPECT_EQ(call(std::map<std::string, std::string>{{"k", "v"}}), platform::xpc_errors::invalidArgs);
    // The outer type is right from here on; what is refused is the type inside the variant, a
    // 32-bit integer here and an object path below.
    EXPECT_EQ(call(std::map<std::string, sdbus::Variant>{{"k", sdbus::Variant(std::int32_t{1})}}),
              platform::xpc_errors::invalidArgs);
    EXPECT_EQ(call(std::map<std::string, sdbus::Variant>{{"k", sdbus::Variant(sdbus::ObjectPath("/x"))}}),
              platform::xpc_errors::invalidArgs);
    m_xpc->drain();
    EXPECT_EQ(PropertyValue(m_group->dictionaryRepresentation()).toJson(), before);
    EXPECT_TRUE(m_hooks.calls().empty());
}

TEST_F(AgentXPCTest, AnAppThatDisappearsMidCallIsDroppedAndNothingBreaks) {
    auto& app = client("Tarnwick");
    EXPECT_EQ(ask(app, "register " + kClient, "registerClientWith"), "reply registerClientWith");
    ASSERT_EQ(m_xpc->connectedClients().count(kClient), 1u);

    // Hold the push inside the daemon, kill the app, then let the push finish and reply to nobody.
    m_hooks.closeGate();
    app.send("push {\"during\":\"the call\"}");
    // From here on the push is known to be inside the daemon, stopped in the cache-clearing hook.
    ASSERT_TRUE(m_hooks.waitUntilHeld(10s));
    // SIGKILL leaves the app no chance to say goodbye, so the endpoint must notice the loss by
    // itself.
    app.signal(SIGKILL);
    app.wait();
    // The app is dropped while its own push is still held, so the removal does not wait for the
    // running call.
    ASSERT_TRUE(eventually([&] { return m_xpc->connectedClients().empty(); }));
    EXPECT_TRUE(logged("Agent: XPC Connection invalidated"));
    m_hooks.openGate();
    m_xpc->drain();
    // The push took effect even though its sender was gone before it finished.
    EXPECT_EQ(m_group->string("during"), std::optional<std::string>("the call"));

    // Nothing is sent to the gone app, and nothing fails for it.
    m_xpc->promptUser({{"remoteAddress", "192.0.2.9"}, {"remotePort", "443"}}, "d", "p", "Advertising", "i", 1.0);
    m_xpc->drain();
    EXPECT_EQ(loggedCount("Agent: Failed to prompt the user: "), 0);
    // Wider than the count above: no line of any kind may begin with "Agent: Failed".
    for (const auto& line : m_log.lines())
        EXPECT_EQ(line.rfind("Agent: Failed", 0), std::string::npos) << line;

    // A new app is served as before.
    auto& next = client("Tarnwick");
    EXPECT_EQ(ask(next, "agentState", "agentState"), R"(reply agentState {"active":false})");
}

TEST_F(AgentXPCTest, TheFirstStartAfterAnInstallationRemembersItAndLaterStartsKeepTheListener) {
    // The start in SetUp found no key and stored false; its presence marks later starts as
    // ordinary ones.
    EXPECT_EQ(m_standard->boolean(AgentXPC::firstRunAfterUpdateKey), std::optional<bool>(false));
    EXPECT_EQ(loggedCount("Agent: => Listener started..."), 1);
    m_xpc->startListener(); // the key is there and a listener runs: nothing happens
    EXPECT_EQ(loggedCount("Agent: => Listener started..."), 1);
    m_standard->remove(AgentXPC::firstRunAfterUpdateKey); // as after an update
    // With the key missing, a start makes a new listener even though one is running, so the count
    // goes from 1 to 2.
    m_xpc->startListener();
    EXPECT_EQ(loggedCount("Agent: => Listener started..."), 2);
    EXPECT_TRUE(m_xpc->isListening());
    // restartListener makes a new listener without regard to the key, which is present again by
    // now.
    m_xpc->restartListener();
    EXPECT_EQ(loggedCount("Agent: => Listener started..."), 3);
    // A call from a new client shows that the last listener really serves after two replacements.
    auto& app = client("Tarnwick");
    EXPECT_EQ(ask(app, "agentState", "agentState"), R"(reply agentState {"active":false})");
}

// Follows one block from the data filter's side through AgentProviderServices: the event goes to
// the suite, the prompt to the app and the protection status to the helper.
TEST_F(AgentXPCTest, TheDataFiltersBlocksAreStoredAndAnnounced) {
    AgentProviderServices services(m_xpc, m_events);
    auto& app = client("Tarnwick");
    EXPECT_EQ(ask(app, "register " + kClient, "registerClientWith"), "reply registerClientWith");
    auto& helper = client("TarnwickHelper");
    EXPECT_EQ(ask(helper, "register " + kHelper, "registerClientWith"), "reply registerClientWith");

    FlowBlockEvent block;
    block.id = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    block.threatType = ThreatType::BotNet;
    block.timestamp = static_cast<std::int64_t>(std::time(nullptr));
    block.hostname = "cc.botnet.example";
    block.processName = "curl";
    block.ipAddress = "203.0.113.5";
    block.port = "8443";
    services.addEvent(block);
    services.promptUser({{"remoteAddress", "203.0.113.5"}, {"remotePort", "8443"}}, block.hostname, block.processName,
                        "BotNet", block.id, static_cast<double>(block.timestamp));
    services.updateProtectionStatus(true);
    // addEvent may return before its write is done; without the flush the suite could still be
    // without the event.
    m_events->flush();

    auto stored = decodeList<EventLog>(m_group->string("events_log").value_or(""));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->at(0).hostname, std::optional<std::string>("cc.botnet.example"));
    // The port is kept as text, just as the data filter gave it.
    EXPECT_EQ(stored->at(0).port, std::optional<std::string>("8443"));
    EXPECT_TRUE(app.waitFor("call promptUserWithAboutFlow "));
    EXPECT_TRUE(helper.waitFor("call updateProtectionStatus [true]"));
}
