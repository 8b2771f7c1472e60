// When the data filter looks up the process behind a flow: only for the process allow list, the process
// deny list, a cached Process block and the report of a new block, and then once per flow however many of
// them ask. The provider runs on an idle flow interceptor (its verdicts go nowhere) in front of the real
// engine, whose lookup is replaced by a counting one.

#include "com_tarnwick_macos_agent_filter/filter/FilterDataProvider.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterEngine.h"
#include "tests/com_tarnwick_macos_agent_filter/filter/ThreatTypePrinter.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw {
namespace {

using T = ThreatType;
using platform::FilterSocketFlow;

const std::string kPublic = "198.51.100.7";
const std::string kLocal = "10.0.0.5";

struct AllowEverywhere : GeoLookup {
    GeoLookupResult lookup(const std::string&) override { return {}; }
};

struct Report {
    ThreatType type;
    std::int64_t pid;
    std::string processName;
};

struct RecordingNotifier : EventNotifier {
    std::vector<Report> reports;
    void notifyEvent(ThreatType type, std::int64_t processId, const std::string&, const std::optional<std::string>&,
                     const std::string& processName, std::int64_t, const std::optional<GeoClass>&) override {
        reports.push_back(Report{type, processId, processName});
    }
};

struct RecordingServices : FilterProviderServices {
    std::vector<FlowBlockEvent> events;
    void addEvent(const FlowBlockEvent& e) override { events.push_back(e); }
};

/// The engine as the provider's decision source, with a lookup that counts its runs (or the real one).
struct CountingEngine : FlowDecisionSource {
    explicit CountingEngine(FilterEngine& e) : engine(e) {}
    ProcessDetails processDetails(const FilterSocketFlow& flow) override {
        ++lookups;
        return realLookup ? engine.processDetails(flow) : ProcessDetails{4242, std::string("curl")};
    }
    FlowDecision evaluate(const FilterSocketFlow& flow, const std::optional<std::string>& domain,
                          LazyProcess& process) override {
        ++evaluations;
        return engine.evaluate(flow, domain, process);
    }
    std::vector<std::string> processWhiteList() override { return engine.processWhiteList(); }
    bool trainingMode() override { return engine.trainingMode(); }

    FilterEngine& engine;
    bool realLookup = false;
    int lookups = 0, evaluations = 0;
};

struct Scene {
    AgentDefaultsSnapshot settings;
    AllowEverywhere geo;
    RecordingNotifier notifier;
    FilterEngine engine{geo, notifier, [this] { return std::make_shared<const AgentDefaultsSnapshot>(settings); }};
    CountingEngine source{engine};
    RecordingServices services;
    DNSCacheService names;
    platform::FlowInterceptor interceptor{platform::FlowInterceptorOptions{}};
    FilterDataProvider provider{interceptor, source, services, names};

    /// One flow through the provider; the number of lookups it made.
    int flow(const std::string& ip) {
        FilterSocketFlow f;
        f.remoteEndpoint = platform::HostEndpoint{ip, "443"};
        f.localEndpoint = platform::HostEndpoint{"192.168.1.2", "50000"};
        const int before = source.lookups;
        provider.handleNewFlow(f);
        return source.lookups - before;
    }
};

std::shared_ptr<BlockedClass> record(ThreatType type, const std::string& ip) {
    auto r = std::make_shared<BlockedClass>();
    r->type = type;
    r->ipAddress = ip;
    return r;
}

TEST(FlowProcessLookup, OnlyWhereNeededAndOncePerFlow) {
    struct Row {
        std::string name;
        std::function<void(Scene&)> given;
        std::string ip;
        int lookups;    // by the first flow to the address
        int again;      // by a second flow to it, decided from what the first left in the caches
        int events = 0; // new blocks reported (notifier and event log), each naming curl
        int evaluations = 1;
    };
    const std::vector<Row> rows = {
        // ---- no process lists: an allowed or cached flow never looks its program up
        {"allowed local address, then allowed from the cache", [](Scene&) {}, kLocal, 0, 0},
        {"allowed by the user's allow list", [](Scene& s) { s.settings.domainWhiteList = {kPublic}; }, kPublic, 0, 0},
        {"drop served from the cache", [](Scene& s) { s.engine.blockedCache().insert(record(T::BotNet, kPublic)); },
         kPublic, 0, 0},
        {"block of a category switched off",
         [](Scene& s) {
             s.settings.appSettings = {{T::Suspect, false}};
         },
         kPublic, 0, 0},
        {"an empty process deny entry needs no process", [](Scene& s) { s.settings.processBlackList = {""}; }, kLocal,
         0, 0},

        // ---- each need on its own
        {"process allow list that lets the program through", [](Scene& s) { s.settings.processWhiteList = {"cur"}; },
         kPublic, 1, 1, 0, 0},
        {"process allow list that lets nothing through", [](Scene& s) { s.settings.processWhiteList = {"Zeta"}; },
         kLocal, 1, 1},
        {"process deny list: the block check, then the allowed cache",
         [](Scene& s) { s.settings.processBlackList = {"BadTool"}; }, kLocal, 1, 1},
        {"cached Process block of this program",
         [](Scene& s) { s.engine.blockedCache().insert(record(T::Process, kPublic), "curl"); }, kPublic, 1, 1},
        {"cached Process block of another program (then the address is cached as allowed)",
         [](Scene& s) { s.engine.blockedCache().insert(record(T::Process, kLocal), "Mail"); }, kLocal, 1, 0},
        {"new block: report, cache insert and event (then dropped from the cache)", [](Scene&) {}, kPublic, 1, 0, 1},

        // ---- several needs in one flow still look up once
        {"allow list, deny list, cached Process block of another program and a new block",
         [](Scene& s) {
             s.settings.processWhiteList = {"Zeta"};
             s.settings.processBlackList = {"BadTool"};
             s.engine.blockedCache().insert(record(T::Process, kPublic), "Mail");
         },
         kPublic, 1, 1, 1},
        {"deny list hit reported, then its cached Process block compared",
         [](Scene& s) { s.settings.processBlackList = {"cur"}; }, kLocal, 1, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scene s;
        row.given(s);
        EXPECT_EQ(s.flow(row.ip), row.lookups);
        EXPECT_EQ(s.source.evaluations, row.evaluations);
        ASSERT_EQ(s.notifier.reports.size(), static_cast<std::size_t>(row.events));
        ASSERT_EQ(s.services.events.size(), static_cast<std::size_t>(row.events));
        if (row.events == 1) {
            EXPECT_EQ(s.notifier.reports[0].pid, 4242);
            EXPECT_EQ(s.notifier.reports[0].processName, "curl");
            EXPECT_EQ(s.services.events[0].processName, "curl");
        }
        EXPECT_EQ(s.flow(row.ip), row.again);
        EXPECT_EQ(s.notifier.reports.size(), static_cast<std::size_t>(row.events)); // no second report
    }
}

// The lookup's own log lines come only from flows that run it.
TEST(FlowProcessLookup, LookupLogsOnlyWhenItRuns) {
    Scene s;
    s.source.realLookup = true; // the flow's socket is not on this machine: the lookup finds nothing
    testsupport::LogCapture allowed;
    EXPECT_EQ(s.flow(kLocal), 0);
    EXPECT_TRUE(allowed.startingWith("Agent: No audit token").empty());

    testsupport::LogCapture blocked;
    EXPECT_EQ(s.flow(kPublic), 1);
    EXPECT_EQ(blocked.count("Agent: No audit token"), 1);
    ASSERT_EQ(s.services.events.size(), 1u);
    EXPECT_EQ(s.services.events[0].processName, "");
    ASSERT_EQ(s.notifier.reports.size(), 1u);
    EXPECT_EQ(s.notifier.reports[0].pid, 0);
}

} // namespace
} // namespace tw
