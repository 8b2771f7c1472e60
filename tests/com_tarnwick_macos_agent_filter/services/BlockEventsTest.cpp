// Blocks on their way into the event log: the data filter (on an idle flow interceptor: its verdicts go
// nowhere) in front of the real engine, the daemon's provider services and the event log in a real suite.

#include "com_tarnwick_macos_agent_filter/filter/FilterDataProvider.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterEngine.h"
#include "com_tarnwick_macos_agent_filter/services/AgentProviderServices.h"
#include "tests/com_tarnwick_macos_agent_filter/filter/ThreatTypePrinter.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace tw {
namespace {

using T = ThreatType;

const std::string kDenied = "203.0.113.60";

struct AllowEverywhere : GeoLookup {
    GeoLookupResult lookup(const std::string&) override { return {}; }
};

struct CountingNotifier : EventNotifier {
    int reports = 0;
    void notifyEvent(ThreatType, std::int64_t, const std::string&, const std::optional<std::string>&,
                     const std::string&, std::int64_t, const std::optional<GeoClass>&) override {
        ++reports;
    }
};

/// The daemon's services without a bus: blocks go to the event log, prompts are counted.
struct Services : AgentProviderServices {
    using AgentProviderServices::AgentProviderServices;
    int prompts = 0;
    std::vector<double> promptTimes;
    void promptUser(const std::map<std::string, std::string>&, const std::string&, const std::string&,
                    const std::string&, const std::string&, double epoch) override {
        ++prompts;
        promptTimes.push_back(epoch);
    }
};

/// The decisions of the engine, with a program of the test's choosing behind every flow.
struct Engine : FilterEngine {
    using FilterEngine::FilterEngine;
    std::string program = "retrier";
    ProcessDetails processDetails(const platform::FilterSocketFlow&) override { return {4242, program}; }
};

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class BlockEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_suite = platform::DefaultsSuite::openFile(m_dir.path() / "group.json");
        ASSERT_TRUE(m_suite);
        m_events = std::make_shared<EventService>(m_suite);
        m_services = std::make_unique<Services>(nullptr, m_events);
        m_provider = std::make_unique<FilterDataProvider>(m_interceptor, m_engine, *m_services, m_names);
        m_settings.domainBlackList = {kDenied};
    }

    void connect(const std::string& ip) {
        platform::FilterSocketFlow f;
        f.remoteEndpoint = platform::HostEndpoint{ip, "443"};
        f.localEndpoint = platform::HostEndpoint{"192.0.2.1", "50000"};
        m_provider->handleNewFlow(f);
    }

    std::vector<EventLog> stored() {
        m_events->flush();
        auto text = m_suite->string("events_log");
        if (!text) return {};
        auto decoded = decodeList<EventLog>(*text);
        EXPECT_TRUE(decoded) << *text;
        return decoded ? *decoded : std::vector<EventLog>{};
    }

    test::TempDir m_dir{"tw-block-events"};
    std::shared_ptr<platform::DefaultsSuite> m_suite;
    std::shared_ptr<EventService> m_events;
    AgentDefaultsSnapshot m_settings;
    AllowEverywhere m_geo;
    CountingNotifier m_notifier;
    Engine m_engine{m_geo, m_notifier, [this] { return std::make_shared<const AgentDefaultsSnapshot>(m_settings); }};
    DNSCacheService m_names;
    platform::FlowInterceptor m_interceptor{platform::FlowInterceptorOptions{}};
    std::unique_ptr<Services> m_services;
    std::unique_ptr<FilterDataProvider> m_provider;
};

// A program that retries a deny-listed address by its name is blocked every time, but recorded, announced
// and reported once: the log keeps what it held before.
TEST_F(BlockEventsTest, RetriesOfANamedDeniedAddressMakeOneEvent) {
    std::vector<EventLog> earlier;
    for (int i = 0; i < 999; ++i) {
        EventLog e;
        e.id = "earlier-" + std::to_string(i);
        e.threatType = T::Advertising;
        e.timestamp = now() - 3600;
        earlier.push_back(e);
    }
    ASSERT_TRUE(m_suite->set("events_log", encodeList(earlier)));
    m_names.store("Retry.Example", {kDenied});

    for (int i = 0; i < 1000; ++i) connect(kDenied);
    m_names.store("retry.example", {kDenied}); // the same name in other letter case
    connect(kDenied);

    auto events = stored();
    ASSERT_EQ(events.size(), 1000u);
    EXPECT_EQ(events.front().id, "earlier-0");
    EXPECT_EQ(events[998].id, "earlier-998");
    EXPECT_EQ(events.back().threatType, T::DenyList);
    EXPECT_EQ(events.back().hostname, "Retry.Example");
    EXPECT_EQ(events.back().processName, "retrier");
    EXPECT_EQ(m_services->prompts, 1);
    EXPECT_EQ(m_notifier.reports, 1);

    // Still blocked for everyone, but a block of another program, or under another name, is its own event.
    m_engine.program = "other";
    connect(kDenied);
    m_names.store("second-name.example", {kDenied});
    connect(kDenied);
    events = stored();
    ASSERT_EQ(events.size(), 1000u);
    EXPECT_EQ(events[events.size() - 2].processName, "other");
    EXPECT_EQ(events.back().hostname, "second-name.example");
    EXPECT_EQ(m_services->prompts, 3);
}

// The app tells events apart by their time: two blocks within one second keep distinct, fractional times.
TEST_F(BlockEventsTest, BlocksWithinOneSecondKeepDistinctTimes) {
    m_settings.domainBlackList = {"203.0.113.61", "203.0.113.62"};
    const double before = now();
    connect("203.0.113.61");
    connect("203.0.113.62");
    auto events = stored();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0].timestamp, events[1].timestamp);
    EXPECT_LE(events[0].timestamp, events[1].timestamp);
    EXPECT_GE(events[0].timestamp, before);
    ASSERT_EQ(m_services->promptTimes.size(), 2u);
    EXPECT_EQ(m_services->promptTimes[0], events[0].timestamp) << "the prompt carries the event's time";
    EXPECT_EQ(m_services->promptTimes[1], events[1].timestamp);
}

} // namespace
} // namespace tw
