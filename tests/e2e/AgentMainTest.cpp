// The daemon's object run in this process, inside the client namespace of a FilterScene (so that the
// sanitizers see the whole daemon at work): it loads the sample rules from the local update server, and names
// learnt from DNS answers decide the flows to those names.

#include "tests/e2e/FilterScene.h"

#include "com_tarnwick_macos_agent_filter/services/AgentMain.h"
#include "com_tarnwick_macos_agent_filter/services/RulesService.h"
#include "platform/config/InstallationConfig.h"
#include "platform/oslog/OSLog.h"
#include "tests/com_tarnwick_macos_agent_filter/services/RulesTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tools/testservers/HttpsTestServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace tw;
using namespace tw::e2e;
using namespace std::chrono_literals;

TEST(AgentMainInNamespace, NamesOnTheFiltersListAreRefusedAsAdvertisingOverIPv4AndIPv6) {
    if (auto why = FilterScene::unavailableReason()) GTEST_SKIP() << *why;
    FilterScene scene;
    ASSERT_TRUE(scene.ok()) << scene.error();

    tw::testsupport::LogCapture log;
    AgentOptions options;
    options.enableFilter = true;
    AgentMain agent(options);
    {
        // Everything the daemon starts (threads, sockets, firewall commands) lives in the client namespace.
        tw::testing::EnterNetns in(scene.pair().client());
        ASSERT_TRUE(in.ok());
        ASSERT_FALSE(agent.start());
    }
    ASSERT_TRUE(agent.isFiltering());
    // The rules files are loaded filters, blocks, then allow: once the allow file is, the other two are in.
    ASSERT_TRUE(FilterScene::waitUntil([&] {
        for (const auto& line : log.startingWith("Agent: Loading rules: "))
            if (line.ends_with("tarnwick_allow.amc")) return true;
        return false;
    })) << "the rules files were not loaded within " << FilterScene::kReadyDeadline.count() << " s";

    std::size_t expected = 0;
    for (const auto& host : FilterScene::kAdvertisingHosts) {
        SCOPED_TRACE(host.name);
        ASSERT_NO_FATAL_FAILURE(expectRefusedAsAdvertising(scene, host, ++expected));
    }
    // A learnt name on no list passes.
    EXPECT_EQ(scene.fetch("news.example").exitCode, 0) << describe(scene.events());
    EXPECT_EQ(scene.fetch("news6.example").exitCode, 0);

    {
        tw::testing::EnterNetns in(scene.pair().client());
        agent.stop();
    }
    EXPECT_FALSE(agent.isFiltering());
    EXPECT_FALSE(scene.anyRuleLeft());
}

// SIGTERM while a rules download is under way: stop() cancels it rather than wait for the update server (up to
// the request's time-out, long enough for the service manager to kill the daemon with its firewall rules in
// place). stop() returns while the server still holds its answer; the rules file on disk is as it was and
// no rule of ours is left.
TEST(AgentMainInNamespace, StopDoesNotWaitForARulesDownloadUnderWay) {
    if (auto why = FilterScene::unavailableReason()) GTEST_SKIP() << *why;
    FilterScene scene;
    ASSERT_TRUE(scene.ok()) << scene.error();

    // An update server of this test's own on the client namespace's loopback: the filters file, newer than
    // the copy on disk, is held (at most 20 s, so that a failing stop ends too).
    testservers::HttpsTestServer server;
    {
        tw::testing::EnterNetns in(scene.pair().client());
        ASSERT_TRUE(in.ok());
        ASSERT_TRUE(server.start()) << server.lastError();
    }
    const double kOld = 1741089600.0;
    const std::string newRules = test::packRules(test::filtersXml(R"(
        <group id="advertising"><option id="ads" default="true" wildcard="false">
          <host name="news.example"/></option></group>)"));
    testservers::Reply held(200, newRules, "application/octet-stream");
    held.headers.emplace_back("Last-Modified", test::httpDate(kOld + 86400));
    held.holdAtMost = 20s;
    server.setReply(std::string(RulesService::kServerPathPrefix) + RulesService::filtersRulesFileName, held);

    const auto config = scene.directory() / "held.conf";
    std::ofstream(config) << nlohmann::json{{"updateServerURL", server.baseURL()},
                                            {"consoleURL", server.baseURL()},
                                            {"geoIpURL", server.baseURL()},
                                            {"rulesSecret", test::kTestSecret},
                                            {"caFile", server.caFile().string()}}
                                 .dump();
    setenv(platform::kConfigPathEnv, config.c_str(), 1);

    // The filters file is on disk, the blocks file is not: the start-up load fetches the set, filters first.
    const auto filters = platform::containerDirectory(RulesService::appGroupID, platform::ContainerRole::extension) /
                         "Library" / "Filters";
    const std::string oldRules = test::packRules(test::filtersXml(""));
    test::writeFile(filters / RulesService::filtersRulesFileName, oldRules);
    test::setModificationTime(filters / RulesService::filtersRulesFileName, kOld);

    AgentOptions options;
    options.enableFilter = true;
    AgentMain agent(options);
    {
        tw::testing::EnterNetns in(scene.pair().client());
        ASSERT_TRUE(in.ok());
        ASSERT_FALSE(agent.start());
        ASSERT_TRUE(server.waitForHeld(1, FilterScene::kReadyDeadline))
            << "the start-up load did not ask for the filters file";
        agent.stop();
    }
    EXPECT_EQ(server.heldCount(), 1u) << "stop() returned only once the server had let go of its answer";
    server.release();

    EXPECT_FALSE(agent.isFiltering());
    EXPECT_FALSE(scene.anyRuleLeft());
    EXPECT_TRUE(test::readFile(filters / RulesService::filtersRulesFileName) == oldRules) << "the file was replaced";
    for (const auto& entry : std::filesystem::directory_iterator(filters))
        EXPECT_TRUE(RulesService::kindOfFile(entry.path())) << "left behind: " << entry.path();
    struct stat st {};
    ASSERT_EQ(::stat((filters / RulesService::filtersRulesFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, static_cast<time_t>(kOld));
}
