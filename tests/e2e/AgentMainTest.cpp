// The daemon's object run in this process, inside the client namespace of a FilterScene (so that the
// sanitizers see the whole daemon at work): it loads the sample rules from the local update server, and names
// learnt from DNS answers decide the flows to those names.

#include "tests/e2e/FilterScene.h"

#include "com_tarnwick_macos_agent_filter/services/AgentMain.h"
#include "platform/oslog/OSLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tw;
using namespace tw::e2e;
using namespace std::chrono_literals;

TEST(AgentMainInNamespace, NamesOnTheFiltersListAreRefusedAsAdvertisingOverIPv4AndIPv6) {
    if (auto why = FilterScene::unavailableReason()) GTEST_SKIP() << *why;
    FilterScene scene;
    ASSERT_TRUE(scene.ok()) << scene.error();

    // The rules files are loaded filters, blocks, then allow: once the allow file is, the other two are in.
    std::atomic<bool> rulesLoaded{false};
    const int observer = oslog::addObserver([&](const oslog::Entry& e) {
        if (e.message.starts_with("Agent: Loading rules: ") && e.message.ends_with("tarnwick_allow.amc"))
            rulesLoaded = true;
    });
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
    for (int i = 0; i < 400 && !rulesLoaded; ++i)
        std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(rulesLoaded);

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
    oslog::removeObserver(observer);
}
