// Country blocking in the real daemon: China is blocked, and a geo-IP stand-in of this test's own (on the client
// namespace's loopback, also serving the sample rules) places news.example's address there. The first flow to
// the address, whose country is not known yet, waits for the lookup: refused when the answer comes in time, let
// through (and said so in the log) when it comes late or not at all.

#include "tests/e2e/FilterScene.h"

#include "com_tarnwick_macos_agent_filter/services/RulesService.h"
#include "platform/config/InstallationConfig.h"
#include "tests/support/NetworkNamespace.h"
#include "tools/testservers/GeoIpTable.h"
#include "tools/testservers/HttpsTestServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

using namespace tw;
using namespace tw::e2e;
using namespace std::chrono_literals;

namespace {

constexpr int kFetched = 0;
constexpr int kRefused = 7;

const testservers::Location kBeijing{"CN", "China", "Beijing", "Beijing", 39.9042, 116.4074};

struct Timed {
    int exitCode;
    long milliseconds;
};

Timed timedFetch(const FilterScene& scene, const std::string& host) {
    const auto start = std::chrono::steady_clock::now();
    const int code = scene.fetch(host).exitCode;
    return {
        code,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count())};
}

const char* verdict(int exitCode) {
    return exitCode == kFetched ? "fetched" : exitCode == kRefused ? "refused" : "other";
}

} // namespace

TEST(GeofenceInDaemon, TheFirstFlowToABlockedCountryWaitsForItsLocation) {
    if (auto why = FilterScene::unavailableReason()) GTEST_SKIP() << *why;
    FilterScene scene;
    ASSERT_TRUE(scene.ok()) << scene.error();

    testservers::HttpsTestServer geo;
    {
        tw::testing::EnterNetns in(scene.pair().client());
        ASSERT_TRUE(in.ok());
        ASSERT_TRUE(geo.start()) << geo.lastError();
    }
    geo.serveDirectory(RulesService::kServerPathPrefix, scene.directory() / "rules");
    const auto config = scene.directory() / "geo.conf";
    std::ofstream(config) << nlohmann::json{
        {"updateServerURL", geo.baseURL()},
        {"consoleURL", geo.baseURL()},
        {"geoIpURL", geo.baseURL()},
        {"rulesSecret", "tarnwick"},
        {"caFile",
         geo.caFile().string()}}.dump();
    setenv(platform::kConfigPathEnv, config.c_str(), 1);

    struct Case {
        const char* name;
        testservers::Reply reply; // the stand-in's answer (its body is made per request when status is 200)
        int first;                // the first flow's verdict
        const char* line;         // what the daemon says about the first flow, when it let it through
        bool refusedOnceLocated;  // later flows are refused once the answer is in
    };
    testservers::Reply inTime{200, ""}, late{200, ""}, failing{503, "busy"};
    inTime.delay = 200ms;
    late.delay = 4000ms; // twice the bound
    const Case cases[] = {
        {"answer in time", inTime, kRefused, nullptr, true},
        {"late answer", late, kFetched, "Agent: The location of 203.0.113.40 was not known within 2000 ms", true},
        {"no answer", failing, kFetched, "Agent: The location of 203.0.113.40 could not be found", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        geo.setHandler(testservers::kLocationPath, [reply = c.reply](const testservers::RecordedRequest& r) {
            testservers::Reply answer = reply;
            if (answer.status == 200) answer.body = testservers::locationAnswer(r.param("ip").value_or(""), kBeijing);
            return answer;
        });
        geo.clearRequests();
        // Each case starts with nothing located: no geo log, and a fresh daemon (nothing in memory).
        auto suite = scene.groupSuite();
        suite->remove("geoData");
        suite->set("geo_block_prefs",
                   nlohmann::json::array({{{"code", "cn"}, {"country", "China"}, {"managed", false}}}).dump());
        const std::size_t eventsBefore = scene.events().size();
        const std::size_t logBefore = scene.daemonLog().size();
        pid_t daemon = scene.startDaemon();
        ASSERT_TRUE(scene.rulesInstalled()) << scene.daemonLog();

        const Timed first = timedFetch(scene, "news.example");
        EXPECT_EQ(first.exitCode, c.first) << scene.daemonLog().substr(logBefore);
        std::printf("geofence verdict: %-15s first flow to news.example (CN, not located): %s after %ld ms\n", c.name,
                    verdict(first.exitCode), first.milliseconds);
        if (c.line) {
            EXPECT_TRUE(FilterScene::waitUntil([&] {
                return scene.daemonLog().find(c.line, logBefore) != std::string::npos;
            })) << c.line
                << "\n"
                << scene.daemonLog().substr(logBefore);
        }
        EXPECT_TRUE(geo.waitForRequests(1, FilterScene::kReadyDeadline, testservers::kLocationPath));
        EXPECT_EQ(geo.requestCount(testservers::kLocationPath), 1u) << "one lookup, however many SYNs were held";

        if (c.refusedOnceLocated) {
            // Refused from the first flow the answer reaches; recorded once, as a block by country.
            EXPECT_TRUE(FilterScene::waitUntil([&] { return scene.fetch("news.example").exitCode == kRefused; }));
            auto events = scene.waitForEvents(eventsBefore + 1);
            ASSERT_EQ(events.size(), eventsBefore + 1) << describe(events);
            EXPECT_EQ(events.back().threatType, ThreatType::Geofence);
            EXPECT_EQ(events.back().hostname, "news.example");
            EXPECT_EQ(events.back().ipAddress, FilterScene::kNewsV4);
            EXPECT_EQ(events.back().processName, "curl");
        } else {
            // The address rests after the failure: further flows pass at once, and nobody asks the service.
            for (int i = 0; i < 5; ++i) {
                const Timed again = timedFetch(scene, "news.example");
                EXPECT_EQ(again.exitCode, kFetched);
                if (i == 0) {
                    std::printf("geofence verdict: %-15s next flow (resting after the failure): %s after %ld ms\n",
                                c.name, verdict(again.exitCode), again.milliseconds);
                }
            }
            EXPECT_EQ(geo.requestCount(testservers::kLocationPath), 1u);
            EXPECT_EQ(scene.events().size(), eventsBefore) << describe(scene.events());
        }
        const Timed cached = timedFetch(scene, "news.example");
        std::printf("geofence verdict: %-15s a later flow: %s after %ld ms\n", c.name, verdict(cached.exitCode),
                    cached.milliseconds);
        const int status = scene.pair().stopProcess(daemon, SIGTERM, 30000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_FALSE(scene.anyRuleLeft());
}
