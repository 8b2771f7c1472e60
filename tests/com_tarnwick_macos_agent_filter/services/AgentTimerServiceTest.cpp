#include "com_tarnwick_macos_agent_filter/services/AgentTimerService.h"
#include "com_tarnwick_macos_agent_filter/filter/AgentGeoRules.h"
#include "com_tarnwick_macos_agent_filter/services/AgentFilterServices.h"
#include "com_tarnwick_macos_agent_filter/services/CloudService.h"
#include "com_tarnwick_macos_agent_filter/services/RulesService.h"
#include "tests/com_tarnwick_macos_agent_filter/filter/ThreatTypePrinter.h"
#include "tests/com_tarnwick_macos_agent_filter/services/RulesTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace std::chrono_literals;
using namespace tw;
using tw::test::kAllow;
using tw::test::kBlocks;
using tw::test::kFilters;
using tw::test::kNoon;
using tw::test::RulesServer;
using tw::testing::eventually;
using tw::testservers::Reply;
using tw::testsupport::LogCapture;

namespace {

const std::string kFiltersV1 = test::filtersXml(
    R"(<group id="advertising"><option id="a" default="true" wildcard="false"><host name="ads.example.com"/>
       </option></group>)");
const std::string kFiltersV2 = test::filtersXml(
    R"(<group id="malware"><option id="a" default="true" wildcard="false"><host name="phish.example.com"/>
       </option></group>)");
const std::string kBlocks1 = test::blocksXml(R"(<group id="botnet"><ip>198.51.100.0/24</ip></group>)");
const std::string kAllow1 = test::allowXml({"192.0.2.10/32"});

const std::string kGlobals = R"({"whitelist":{"rules":[]},"blacklist":{"rules":[
    {"expression":"denied.example","title":"Denied","type":"domain"}]}})";
const std::string kMacos = R"({"name":"Macs","network":{"advertising":true},"whitelist":{"rules":[]},
    "blacklist":{"rules":[]},"geography":{"regions":["KP"]},
    "restriction":{"training":false,"geographyLock":false,"allowLock":false,"denyLock":false}})";

} // namespace

// The update server and the console are one local server here, as in the demo.
class AgentTimerServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started()) << server.server().lastError();
        suite = platform::DefaultsSuite::openFile(dir.path() / "suite.json");
        ASSERT_TRUE(suite);
        settings = std::make_shared<AgentDefaults>(suite);
        server.server().setReply(CloudService::kGlobalsPath, Reply{200, kGlobals});
        server.server().setReply(CloudService::kMacSettingsPath, Reply{200, kMacos});
        server.server().setReply(CloudService::kCollectDevicePath, Reply{200, "{}"});

        RulesService::Parts rp = server.rulesParts(dir.path() / "Library" / "Filters");
        rp.groupDefaults = suite;
        rp.sendDefaultsToClient = [this] { ++pushes; };
        rules = std::make_shared<RulesService>(engine.engine, rp);

        CloudService::Parts cp;
        cp.session = server.session();
        cp.consoleURL = server.baseURL();
        cp.tenantId = "t-1";
        auto deny = std::make_shared<AgentDenyRules>(suite);
        cp.allowRules = std::make_shared<AgentAllowRules>(suite, deny);
        cp.denyRules = deny;
        cp.geoRules = std::make_shared<AgentGeoRules>(suite);
        cp.settings = settings;
        cp.clearVerdictCaches = [this] { engine.engine.clearVerdictCaches(); };
        cp.sendDefaultsToClient = [this] { ++pushes; };
        cp.environment.deviceSerial = [] { return std::string("C02TIMER0001"); };
        cloud = std::make_shared<CloudService>(cp);
    }

    std::shared_ptr<AgentTimerService> makeTimer(std::chrono::milliseconds first, std::chrono::milliseconds repeat) {
        AgentTimerService::Parts parts;
        parts.rules = rules;
        parts.cloud = cloud;
        parts.updateRulesStatus = [this](bool on) {
            if (on) ++rulesStatus;
        };
        parts.intervals = {first, repeat};
        return std::make_shared<AgentTimerService>(parts);
    }

    void serveRules(const std::string& filters, double date) {
        server.serve(kFilters, filters, date);
        server.serve(kBlocks, kBlocks1, date);
        server.serve(kAllow, kAllow1, date);
    }

    /// Dates the local copies back to the server's first date, so that a file dated a minute later is newer.
    void ageLocalFiles() {
        for (const char* name : RulesService::kRulesSet)
            test::setModificationTime(dir.path() / "Library" / "Filters" / name, kNoon);
    }

    std::size_t syncs() { return server.server().requestCount(CloudService::kMacSettingsPath); }

    test::TempDir dir{"tw-timer"};
    std::shared_ptr<platform::DefaultsSuite> suite;
    std::shared_ptr<AgentDefaults> settings;
    RulesServer server;
    test::TestEngine engine;
    std::shared_ptr<RulesService> rules;
    std::shared_ptr<CloudService> cloud;
    std::atomic<int> pushes{0}, rulesStatus{0};
};

// The extension on its own: the start fails while the update server is down, the next tick starts the rules,
// a later tick picks up a newer file; every tick reports the device and syncs the settings.
TEST_F(AgentTimerServiceTest, TicksStartRetryAndRefreshOnTheirOwn) {
    server.set(kFilters, {503, "down"});
    LogCapture logs;
    AgentFilterServices services(nullptr, nullptr, rules, makeTimer(40ms, 250ms));
    EXPECT_FALSE(services.initRules()) << "the provider's start: nothing to announce";
    EXPECT_FALSE(services.rulesInitialized());
    services.startTimer();

    // First tick: the start is tried again (and fails again); the report and the sync run anyway.
    ASSERT_TRUE(eventually([&] { return syncs() >= 1; }));
    EXPECT_FALSE(rules->rulesInitialized());
    EXPECT_EQ(rulesStatus.load(), 0);
    // The report is posted on its own transfer: it may reach the server after the sync.
    EXPECT_TRUE(eventually([&] { return server.server().requestCount(CloudService::kCollectDevicePath) >= 1; }));
    // The rules check runs beside the sync, on the other of the timer's two task threads: its line may come after
    // the server saw the sync.
    EXPECT_TRUE(logs.waitFor("Agent: Timer retrying the rules start-up"));

    // The server comes back: the next tick starts the rules and announces them.
    serveRules(kFiltersV1, kNoon);
    ASSERT_TRUE(eventually([&] { return rules->rulesInitialized(); }));
    ASSERT_TRUE(eventually([&] { return rulesStatus.load() == 1; }));
    EXPECT_EQ(engine.engine.filterRules().lookup("ads.example.com"), ThreatType::Advertising);

    // A newer filters file on the server: a later tick checks, loads it and announces it.
    ageLocalFiles();
    serveRules(kFiltersV2, kNoon + 60);
    ASSERT_TRUE(
        eventually([&] { return engine.engine.filterRules().lookup("phish.example.com") == ThreatType::Phishing; }));
    ASSERT_TRUE(eventually([&] { return rulesStatus.load() == 2; }));
    EXPECT_TRUE(logs.contains("Agent: Timer Checking for Rules Update"));

    // The settings arrived too (a sync's answer is applied a moment after the server saw the request).
    ASSERT_TRUE(eventually([&] { return !settings->snapshot()->BlockedCountryCodes.empty(); }));
    auto snapshot = settings->snapshot();
    EXPECT_EQ(snapshot->BlockedCountryCodes, std::vector<std::string>{"kp"});
    EXPECT_EQ(snapshot->domainBlackList, std::vector<std::string>{"denied.example"});
    services.stopTimer();
    cloud->drain();
}

// Ticks come first after the first interval, then once per repeat interval, each starting both tasks.
// The schedule is fixed-rate, so a busy machine can only make a tick late, never early: only the
// earliest moment of each tick is asserted.
TEST_F(AgentTimerServiceTest, TicksFollowTheIntervals) {
    serveRules(kFiltersV1, kNoon);
    ASSERT_TRUE(rules->initRules());
    auto timer = makeTimer(60ms, 150ms);
    auto started = std::chrono::system_clock::now();
    timer->start();
    ASSERT_TRUE(eventually([&] { return syncs() >= 4; }));
    timer->stop();
    timer->drain();
    auto times = server.server().requests(CloudService::kGlobalsPath);
    ASSERT_GE(times.size(), 4u);
    auto since = [&](std::size_t i) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(times[i].receivedAt.time_since_epoch()).count();
    };
    auto startMs = std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count();
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_GE(since(i) - startMs, 60 + 150 * static_cast<long long>(i) - 5) << "tick " << i << " came early";
    }
    // Every tick checked the rules (three files) and posted the report.
    EXPECT_GE(server.requests(kFilters), 4u);
    EXPECT_GE(server.server().requestCount(CloudService::kCollectDevicePath), 4u);
    // Nothing was newer: no announcement.
    EXPECT_EQ(rulesStatus.load(), 0);
    // Stopped means stopped.
    auto after = syncs();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(syncs(), after);
}

TEST_F(AgentTimerServiceTest, CloudReloadChecksRulesThenReportsAndSyncs) {
    serveRules(kFiltersV1, kNoon);
    ASSERT_TRUE(rules->initRules());
    auto timer = makeTimer(1h, 4h);
    LogCapture logs;
    ageLocalFiles();
    serveRules(kFiltersV2, kNoon + 60);
    timer->startCloudReload();
    timer->drain();
    EXPECT_TRUE(logs.contains("Agent: Reloading Rules and Settings"));
    EXPECT_EQ(rulesStatus.load(), 1);
    EXPECT_EQ(engine.engine.filterRules().lookup("phish.example.com"), ThreatType::Phishing);
    EXPECT_EQ(syncs(), 1u);
    EXPECT_TRUE(server.server().waitForRequests(1, 10s, CloudService::kCollectDevicePath));

    // Nothing newer: no announcement.
    timer->startCloudReload();
    timer->drain();
    EXPECT_EQ(rulesStatus.load(), 1);
    EXPECT_EQ(syncs(), 2u);
}

// The data filter starts the timer when it is made and again with every start of the filter, and stops it with
// the filter: one timer however often it is started, and ticking again after a stop and a start.
TEST_F(AgentTimerServiceTest, ATimerStartedAgainAfterAStopTicksAgainAndOnlyOnce) {
    serveRules(kFiltersV1, kNoon);
    ASSERT_TRUE(rules->initRules());
    AgentFilterServices services(nullptr, nullptr, rules, makeTimer(40ms, 4h));
    services.startTimer(); // the provider is made
    services.startTimer(); // the filter starts
    ASSERT_TRUE(eventually([&] { return syncs() == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(syncs(), 1u) << "a second timer ticked";

    services.stopTimer();  // the filter is switched off...
    services.startTimer(); // ...and on again
    EXPECT_TRUE(eventually([&] { return syncs() == 2; }, 30s)) << "no tick after the filter was switched on again";
    services.stopTimer();
    cloud->drain();
}

TEST_F(AgentTimerServiceTest, StoppingDoesNotWaitForTheInterval) {
    auto timer = makeTimer(4h, 4h);
    timer->start();
    EXPECT_TRUE(timer->isRunning());
    timer->stop(); // returning at all is the proof: the next tick is four hours away
    EXPECT_FALSE(timer->isRunning());
    timer->start(); // a filter started again gets its timer back
    EXPECT_TRUE(timer->isRunning());
}
