// The daemon's object run in this process, inside the client namespace of a FilterScene, with the sample
// filters rules poured into its engine: names learnt from DNS answers decide the flows to those names.

#include "tests/e2e/FilterScene.h"

#include "com_tarnwick_macos_agent_filter/services/AgentMain.h"
#include "shared/ParseFilters.h"
#include "shared/XMLParser.h"
#include "tests/support/PrivateBus.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

using namespace tw;
using namespace tw::e2e;
using namespace std::chrono_literals;

namespace {

/// The sample filters file as the rules loader pours it into the tables: exact names, suffixes (a leading
/// dot) and the wildcard options' patterns, each under its group's category; the geography group adds none.
FilterRulesBatch sampleFilters() {
    std::ifstream in(test::sourceDirectory() / "tests/data/rules/tarnwick_filters.xml");
    std::stringstream text;
    text << in.rdbuf();
    const std::string xml = text.str();
    ParseFilters root;
    XMLParser parser(xml);
    parser.setDelegate(&root);
    parser.parse();
    const std::map<std::string, ThreatType> categories{{"advertising", ThreatType::Advertising},
                                                       {"profiling", ThreatType::Profiling},
                                                       {"malware", ThreatType::Phishing},
                                                       {"cryptomining", ThreatType::CryptoJacking}};
    FilterRulesBatch batch;
    for (const auto& group : root.groups) {
        auto category = categories.find(group->groupId);
        if (category == categories.end()) continue;
        for (const auto& option : group->options) {
            for (const auto& host : option->hostname) {
                auto& table = host.starts_with(".") ? batch.filterWild
                              : option->wildcard    ? batch.filterCard
                                                    : batch.filterList;
                table.emplace_back(host, category->second);
            }
        }
    }
    return batch;
}

} // namespace

TEST(AgentMainInNamespace, NamesOnTheFiltersListAreRefusedAsAdvertisingOverIPv4AndIPv6) {
    if (auto why = FilterScene::unavailableReason()) GTEST_SKIP() << *why;
    FilterScene scene;
    ASSERT_TRUE(scene.ok()) << scene.error();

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
    agent.engine().filterRules().addRules(sampleFilters());

    struct Case {
        const char* name;
        const char* address;
    };
    const Case cases[] = {{"ads.example.com", FilterScene::kAdsV4}, {"banners.example.net", FilterScene::kAdsV6}};
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = scene.fetch(c.name);
        EXPECT_EQ(f.exitCode, 7);
        EXPECT_LT(f.elapsed, 1000ms);
        auto events = scene.waitForEvents(++expected);
        ASSERT_EQ(events.size(), expected) << describe(events);
        EXPECT_EQ(events.back().threatType, ThreatType::Advertising);
        EXPECT_EQ(events.back().hostname, c.name);
        EXPECT_EQ(events.back().ipAddress, c.address);
        EXPECT_EQ(events.back().processName, "curl");
    }
    // A learnt name on no list passes.
    EXPECT_EQ(scene.fetch("news.example").exitCode, 0);
    EXPECT_EQ(scene.fetch("news6.example").exitCode, 0);

    {
        tw::testing::EnterNetns in(scene.pair().client());
        agent.stop();
    }
    EXPECT_FALSE(agent.isFiltering());
    EXPECT_FALSE(scene.anyRuleLeft());
}
