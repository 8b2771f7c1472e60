// The daemon's object run in this process, inside the client namespace of a FilterScene (so that the
// sanitizers see the whole daemon at work): it loads the sample rules from the local update server, and names
// learnt from DNS answers decide the flows to those names.

#include "tests/e2e/FilterScene.h"

#include "com_tarnwick_macos_agent_filter/services/AgentMain.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

using namespace tw;
using namespace tw::e2e;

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
    ASSERT_TRUE(tw::testing::eventually([&] {
        for (const auto& line : log.startingWith("Agent: Loading rules: "))
            if (line.ends_with("tarnwick_allow.amc")) return true;
        return false;
    }));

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
