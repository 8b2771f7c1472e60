// Flows held for the location of their address, over the real geo-IP service and client against a local HTTPS
// stand-in: which decisions wait for a location, one lookup per address however many flows wait on it, the
// bound, a failing service, the limit and the release at stop.

#include "com_tarnwick_macos_agent_filter/filter/LocationHolds.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterEngine.h"
#include "com_tarnwick_macos_agent_filter/filter/GeoIpService.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TrustingSession.h"
#include "tools/testservers/GeoIpTable.h"
#include "tools/testservers/HttpsTestServer.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using namespace tw;
using tw::testing::eventually;
using tw::testing::sessionTrusting;
using tw::testservers::HttpsTestServer;
using tw::testservers::Location;
using tw::testservers::Reply;
using tw::testsupport::LogCapture;
using Outcome = LocationHolds::Outcome;

namespace {

const Location kBeijing{"CN", "China", "Beijing", "Beijing", 39.9042, 116.4074};

class LocationHoldsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.lastError();
        auto suite = platform::DefaultsSuite::openFile(dir.path() / "suite.json");
        ASSERT_TRUE(suite);
        auto client = std::make_shared<GeoIpClient>(sessionTrusting(server), server.baseURL());
        service = std::make_unique<GeoIpService>(client, std::make_shared<GeoIpRepository>(suite),
                                                 std::set<std::string>{"cn"});
    }

    /// The service answers every address with Beijing after `delay`, or holds its answer until released.
    void answer(std::chrono::milliseconds delay, bool held = false) {
        server.setHandler("/location.php", [delay, held](const testservers::RecordedRequest& r) {
            Reply reply{200, testservers::locationAnswer(r.param("ip").value_or(""), kBeijing)};
            reply.delay = delay;
            if (held) reply.holdAtMost = 20s;
            return reply;
        });
    }

    std::unique_ptr<LocationHolds> makeHolds(LocationHolds::Options options = {}) {
        return std::make_unique<LocationHolds>(
            [this](const std::string& a, std::function<void(bool)> ended) {
                return service->whenResolved(a, std::move(ended));
            },
            options);
    }

    /// Holds a flow to the address as the provider does: after a lookup that found it unknown.
    bool hold(LocationHolds& holds, const std::string& address, int flow) {
        if (!service->lookup(address).resolving) return false;
        return holds.hold(address, [this, flow](Outcome o) {
            std::lock_guard lock(mutex);
            decided[flow] = o;
            deciders[flow] = std::this_thread::get_id();
        });
    }

    std::size_t decidedCount() {
        std::lock_guard lock(mutex);
        return decided.size();
    }

    HttpsTestServer server;
    test::TempDir dir{"tarnwick-holds"};
    std::unique_ptr<GeoIpService> service;
    std::mutex mutex;
    std::map<int, Outcome> decided;
    std::map<int, std::thread::id> deciders;
};

} // namespace

TEST_F(LocationHoldsTest, FlowsOnOneAddressWaitForItsOneLookupAndAreDecidedOnceItEnds) {
    answer(300ms);
    auto holds = makeHolds();
    for (int flow = 0; flow < 20; ++flow)
        ASSERT_TRUE(hold(*holds, "203.0.113.9", flow)) << flow;
    EXPECT_EQ(holds->heldCount(), 20u);
    EXPECT_EQ(decidedCount(), 0u) << "nobody is decided before the answer";
    ASSERT_TRUE(eventually([&] { return decidedCount() == 20; }));
    EXPECT_EQ(server.requestCount("/location.php"), 1u);
    for (const auto& [flow, outcome] : decided) {
        EXPECT_EQ(outcome, Outcome::resolved) << flow;
        EXPECT_NE(deciders[flow], std::this_thread::get_id()) << "decided on the holds' thread";
    }
    EXPECT_TRUE(service->lookup("203.0.113.9").blocked) << "by the time the flows are decided, the location is known";
    EXPECT_EQ(holds->heldCount(), 0u);
    EXPECT_EQ(holds->counters().resolved, 20u);
}

TEST_F(LocationHoldsTest, ABoundThatRunsOutLetsTheFlowsGoAndLaterFlowsPassUntilTheLookupEnds) {
    answer(0ms, true);
    LogCapture log;
    auto holds = makeHolds({1000ms, 1024});
    ASSERT_TRUE(hold(*holds, "203.0.113.9", 1));
    ASSERT_TRUE(hold(*holds, "203.0.113.9", 2));
    ASSERT_TRUE(server.waitForHeld(1, 10s));
    ASSERT_TRUE(eventually([&] { return decidedCount() == 2; }));
    EXPECT_EQ(decided[1], Outcome::ranOut);
    EXPECT_EQ(decided[2], Outcome::ranOut) << "the flows of one address go together";
    EXPECT_EQ(log.startingWith("Agent: The location of 203.0.113.9 was not known within 1000 ms: letting 2 waiting "
                               "flows through")
                  .size(),
              1u);
    // The service is slow: while the same lookup runs, further flows are not held at all.
    EXPECT_FALSE(hold(*holds, "203.0.113.9", 3));

    server.release();
    ASSERT_TRUE(eventually([&] { return service->lookup("203.0.113.9").blocked; }));
    EXPECT_EQ(server.requestCount("/location.php"), 1u);
}

TEST_F(LocationHoldsTest, AFailedLookupLetsItsFlowsGoAtOnceWithOneLine) {
    // The failure is held until the five flows wait for it: a lookup that failed first would hold none.
    Reply failing{503, ""};
    failing.holdAtMost = 20s;
    server.setReply("/location.php", failing);
    LogCapture log;
    auto holds = makeHolds({10s, 1024});
    for (int flow = 0; flow < 5; ++flow)
        ASSERT_TRUE(hold(*holds, "198.51.100.7", flow));
    ASSERT_TRUE(server.waitForHeld(1, 10s));
    server.release();
    ASSERT_TRUE(eventually([&] { return decidedCount() == 5; }, 5s)) << "well before the bound of 10 s";
    for (const auto& [flow, outcome] : decided)
        EXPECT_EQ(outcome, Outcome::resolved) << flow;
    EXPECT_EQ(log.count("Agent: The location of 198.51.100.7 could not be found: letting 5 waiting flows through"), 1);
    // The address rests after the failure: the next flow finds nothing under way and is not held.
    EXPECT_FALSE(hold(*holds, "198.51.100.7", 6));
    EXPECT_EQ(server.requestCount("/location.php"), 1u);
}

TEST_F(LocationHoldsTest, TheLimitHoldsUnderAFloodAndReleaseAnswersEveryHeldFlow) {
    answer(0ms, true);
    LogCapture log;
    auto holds = makeHolds({20s, 3});
    for (int flow = 0; flow < 3; ++flow)
        ASSERT_TRUE(hold(*holds, "203.0.113." + std::to_string(10 + flow), flow));
    EXPECT_FALSE(hold(*holds, "203.0.113.20", 3)) << "past the limit a flow is decided at once";
    EXPECT_FALSE(hold(*holds, "203.0.113.21", 4));
    EXPECT_EQ(holds->counters().overLimit, 2u);
    EXPECT_EQ(log.startingWith("Agent: 3 flows wait for the location of their address").size(), 1u)
        << "said once, not per flow";

    holds->releaseAll();
    ASSERT_EQ(decidedCount(), 3u) << "every held flow is answered before releaseAll returns";
    for (const auto& [flow, outcome] : decided) {
        EXPECT_EQ(outcome, Outcome::released) << flow;
        EXPECT_EQ(deciders[flow], std::this_thread::get_id()) << "on the releasing thread";
    }
    EXPECT_EQ(holds->heldCount(), 0u);
    // The answers that come later decide nothing more.
    ASSERT_TRUE(server.waitForHeld(4, 10s)) << "four lookups at once";
    server.release();
    ASSERT_TRUE(eventually([&] { return service->lookup("203.0.113.10").blocked; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(decidedCount(), 3u);
    EXPECT_EQ(holds->counters().released, 3u);
}

namespace {

struct SilentNotifier : EventNotifier {
    void notifyEvent(ThreatType, std::int64_t, const std::string&, const std::optional<std::string>&,
                     const std::string&, std::int64_t, const std::optional<GeoClass>&) override {}
};

} // namespace

// Only a decision that a blocked country could still change waits: a named flow to a public address not located
// yet, with the geofence switched on. Everything else is decided at once.
TEST_F(LocationHoldsTest, OnlyAFlowThatItsCountryCouldStillBlockAwaitsItsLocation) {
    answer(0ms, true); // nothing is located while the cases run
    const std::string kLocated = "198.51.100.20";
    service->cacheGeo(kLocated, GeoIpService::makeGeoClass({kLocated, "GB", "United Kingdom", "", "", 51.5, -0.1}));
    struct Case {
        const char* name;
        std::string address;
        std::optional<std::string> domain;
        bool geofenceOn;
        bool awaits;
    };
    const Case cases[] = {
        {"named, not located", "203.0.113.30", "far.example", true, true},
        {"named IPv6, not located", "2001:db8:10::30", "far6.example", true, true},
        {"geofence switched off", "203.0.113.31", "far.example", false, false},
        {"located", kLocated, "near.example", true, false},
        {"local", "10.1.2.3", "intranet.example", true, false},
        {"no name: Suspect before geography", "203.0.113.32", std::nullopt, true, false},
    };
    SilentNotifier notifier;
    for (const Case& c : cases) {
        auto settings = std::make_shared<AgentDefaultsSnapshot>();
        if (!c.geofenceOn) settings->appSettings[ThreatType::Geofence] = false;
        FilterEngine engine(*service, notifier, [settings] { return settings; });
        platform::FilterSocketFlow flow;
        flow.remoteEndpoint = platform::HostEndpoint{c.address, "443"};
        flow.localEndpoint = platform::HostEndpoint{"192.0.2.1", "40000"};
        flow.isIPv6 = c.address.find(':') != std::string::npos;
        const FlowDecision d = engine.evaluate(flow, c.domain, ProcessDetails{});
        EXPECT_EQ(d.awaitingLocationOf.has_value(), c.awaits) << c.name;
        if (c.awaits) {
            EXPECT_FALSE(d.drop) << c.name;
            // The address as the geo-IP service keys it (IPv6 expanded), so that its lookup can be waited for.
            EXPECT_TRUE(service->isResolving(*d.awaitingLocationOf)) << c.name << ": " << *d.awaitingLocationOf;
        }
    }
    server.release();
}
