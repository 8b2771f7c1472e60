/*
 * Checks, against a local HTTPS server, a client that asks for the location of an address and a
 * service that turns the answers into block decisions by country. The first lookup of an unknown
 * address returns at once as pending and starts a request; once that has ended, a later lookup
 * gives the decision from the remembered location. The fixture's observer counts ended
 * resolutions, and tests wait for that count before they look at requests, log lines or results.
 * Failed requests make an address rest, and several in a row make the whole service rest. These
 * rests are timed by a clock that the tests move by hand.
 */
#include "com_tarnwick_macos_agent_filter/filter/GeoIpService.h"
#include "com_tarnwick_macos_agent_filter/filter/GeoIpClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TcpProbe.h"
#include "tests/support/TempDir.h"
#include "tests/support/TrustingSession.h"
#include "tools/testservers/GeoIpTable.h"
#include "tools/testservers/HttpsTestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

using namespace std::chrono_literals;
using namespace tw;
using tw::testing::closedLoopbackPort;
using tw::testing::sessionTrusting;
using tw::testservers::GeoIpTable;
using tw::testservers::HttpsTestServer;
using tw::testservers::Location;
using tw::testservers::Reply;
using tw::testsupport::LogCapture;

namespace {

// The fields are country code, country, region, city, latitude and longitude. With the blocked set
// {"cn"} the first location is blocked and the second passes.
const Location kBeijing{"CN", "China", "Beijing", "Beijing", 39.9042, 116.4074};
const Location kLondon{"GB", "United Kingdom", "England", "London", 51.5074, -0.1278};

// Turns the callback into a blocking call. The callback refers to the local promise, which works
// because get waits for the answer before this function returns. It has to be called exactly once:
// with no call the test would hang, and a second set_value would throw.
Expected<LocationResponse, NetworkingError> fetch(const GeoIpClient& client, const std::string& address) {
    std::promise<Expected<LocationResponse, NetworkingError>> done;
    client.fetchLocation(address, [&](Expected<LocationResponse, NetworkingError> r) { done.set_value(std::move(r)); });
    return done.get_future().get();
}

} // namespace

// ---- the client against a real HTTPS service ----

class GeoIpClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()) << server.lastError(); }
    HttpsTestServer server;
};

TEST_F(GeoIpClientTest, AsksTheServiceAndDecodesItsAnswer) {
    GeoIpTable table;
    table.set("203.0.113.9", kBeijing);
    // The table has to be installed on the server before the client asks, as it provides the
    // answers.
    table.install(server);
    GeoIpClient client(sessionTrusting(server), server.baseURL());

    auto got = fetch(client, "203.0.113.9");
    ASSERT_TRUE(got) << got.error().description();
    EXPECT_EQ(got->ip, "203.0.113.9");
    EXPECT_EQ(got->country_code, "CN");
    EXPECT_EQ(got->country_name, "China");
    EXPECT_EQ(got->region_name, "Beijing");
    EXPECT_EQ(got->city, "Beijing");
    EXPECT_DOUBLE_EQ(got->latitude, 39.9042);
    EXPECT_DOUBLE_EQ(got->longitude, 116.4074);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The target is compared as a whole, so a change in path, parameter names or their order shows
    // here.
    EXPECT_EQ(requests[0].target, "/location.php?ip=203.0.113.9&fmt=json");
    EXPECT_EQ(requests[0].header("API-ID"), "tarnwick");
}

TEST_F(GeoIpClientTest, FailuresAreLoggedAndNothingIsAnswered) {
    // A body that would decode without error. Sent with status 404 it must still fail, which shows
    // that the status is judged as well as the body.
    const std::string complete =
        R"({"ip":"198.51.100.7","country_code":"CN","country_name":"China","region_name":"R","city":"C",)"
        R"("latitude":1.5,"longitude":2.5})";
    // Lacks nothing but the city: one absent field is enough to refuse the whole answer.
    const std::string noCity = R"({"ip":"198.51.100.7","country_code":"CN","country_name":"China","region_name":"R",)"
                               R"("latitude":1.5,"longitude":2.5})";
    struct Case {
        const char* name;
        Reply reply;
        std::vector<std::string> wantLines; // in order, among the lines written
    };
    Case cases[] = {
        {"404", Reply{404, complete}, {"Agent: Request failed: Request failed - Bad server response"}},
        {"500", Reply{500, ""}, {"Agent: Request failed: Request failed - Bad server response"}},
        {"empty body", Reply{200, ""}, {"Agent: GeoIP response empty", "Agent: Request failed: Invalid data"}},
        {"missing city",
         Reply{200, noCity},
         {"Error decoding location response: ", "Agent: Request failed: Invalid data"}},
        {"not JSON",
         Reply{200, "<html>"},
         {"Error decoding location response: ", "Agent: Request failed: Invalid data"}},
        {"latitude as text",
         Reply{200, R"({"ip":"x","country_code":"CN","country_name":"China","region_name":"R",)"
                    R"("city":"C","latitude":"1.5","longitude":2.5})"},
         {"Error decoding location response: ", "Agent: Request failed: Invalid data"}},
    };
    GeoIpClient client(sessionTrusting(server), server.baseURL());
    for (const auto& c : cases) {
        server.setReply("/location.php", c.reply);
        // A new capture for each case, so lines of the case before cannot satisfy this one.
        LogCapture log;
        auto got = fetch(client, "198.51.100.7");
        ASSERT_FALSE(got) << c.name;
        // Bad status, empty body and undecodable body all reach the caller as the same kind; the
        // log lines are what tells them apart.
        EXPECT_EQ(got.error().kind(), NetworkingError::Kind::networkError) << c.name;
        auto lines = log.lines();
        // The position moves forward only, so the wanted lines must come in the given order, with
        // others allowed between them. For the empty body it stops at "GeoIP response empty",
        // steps past it and goes on to "Invalid data". If a line is missing, the position reaches
        // the end and the check below fails; the bounds test in the loop keeps later searches from
        // reading past the end.
        std::size_t at = 0;
        for (const auto& want : c.wantLines) {
            while (at < lines.size() && lines[at].rfind(want, 0) != 0)
                ++at;
            EXPECT_LT(at, lines.size()) << c.name << ": no line starting \"" << want << "\" in order";
            ++at;
        }
    }
}

TEST_F(GeoIpClientTest, ARefusedConnectionIsANetworkError) {
    // A port on which nothing listens, so the connection is refused at once and the test needs no
    // timeout.
    GeoIpClient client(sessionTrusting(server), "https://127.0.0.1:" + std::to_string(closedLoopbackPort()));
    LogCapture log;
    auto got = fetch(client, "198.51.100.7");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), NetworkingError::Kind::networkError);
    EXPECT_EQ(log.startingWith("Agent: Request failed: ").size(), 1u);
}

TEST_F(GeoIpClientTest, AnAddressThatWouldBreakTheURLIsNotSent) {
    GeoIpClient client(sessionTrusting(server), server.baseURL());
    // Each text would change the meaning of the URL or leave it without an address: & starts
    // another parameter, % an escape and # a fragment, a space is not allowed, and an empty text
    // asks for nothing.
    for (std::string address : {"203.0.113.9&fmt=xml", "fe80::1%eth0", "203.0.113.9 ", "", "a.example#x"}) {
        auto got = fetch(client, address);
        ASSERT_FALSE(got) << address;
        EXPECT_EQ(got.error().kind(), NetworkingError::Kind::invalidURL) << address;
    }
    // A count of zero shows that the texts were refused before anything was sent, not turned down
    // by the server.
    EXPECT_EQ(server.requestCount(), 0u);
    // IPv6 texts are fine as they are.
    EXPECT_TRUE(client.makeRequest("2001:db8::1"));
}

// ---- the service ----

class GeoIpServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.lastError();
        suite = platform::DefaultsSuite::openFile(dir.path() / "suite.json");
        ASSERT_TRUE(suite);
        repository = std::make_shared<GeoIpRepository>(suite);
        // Two public addresses known to the server, one in each country. Any other address gets a
        // 404 until a test adds it to the table.
        table.set("203.0.113.9", kBeijing);
        table.set("198.51.100.7", kLondon);
        table.install(server);
    }

    // Builds a service on the fixture's server, repository and hand-moved clock. The clock and the
    // observer both refer to the fixture, so the service must end before it, as the local pointers
    // in the tests do.
    std::unique_ptr<GeoIpService> makeService(std::set<std::string> blocked,
                                              GeoIpService::Limits limits = GeoIpService::Limits{}) {
        auto client = std::make_shared<GeoIpClient>(sessionTrusting(server), server.baseURL());
        auto service = std::make_unique<GeoIpService>(client, repository, std::move(blocked), limits, [this] {
            return std::chrono::steady_clock::time_point(elapsed.load());
        });
        // The count changes under the mutex because the observer may run on another thread than
        // the waiting test. Failed resolutions count like successful ones.
        service->setResolutionObserver([this](const std::string&, bool) {
            std::lock_guard lock(mutex);
            ++resolutions;
            resolved.notify_all();
        });
        return service;
    }

    /// Every address is at `location`, answered after `delay`.
    void answerSlowly(const Location& location, std::chrono::milliseconds delay) {
        // Location and delay are captured by value, since the handler runs later, after the
        // caller's arguments are gone.
        server.setHandler("/location.php", [location, delay](const testservers::RecordedRequest& r) {
            Reply reply{200, testservers::locationAnswer(r.param("ip").value_or(""), location)};
            reply.delay = delay;
            return reply;
        });
    }

    /// Moves the service's clock on.
    void advance(std::chrono::steady_clock::duration d) { elapsed = elapsed.load() + d; }

    // The count runs from the start of the test and is not reset, so n is a total: a test that has
    // waited for 1 waits for 2 next. After 15 seconds it gives false, and the test fails instead
    // of hanging.
    bool waitForResolutions(int n) {
        std::unique_lock lock(mutex);
        return resolved.wait_for(lock, 15s, [&] { return resolutions >= n; });
    }

    HttpsTestServer server;
    GeoIpTable table;
    test::TempDir dir{"tarnwick-geo"};
    std::shared_ptr<platform::DefaultsSuite> suite;
    std::shared_ptr<GeoIpRepository> repository;
    std::mutex mutex;
    std::condition_variable resolved;
    int resolutions = 0;
    // The time the service sees. It stands still until a test advances it, so a rest of an hour
    // passes without waiting. It is atomic because the service may read it from other threads; the
    // tests move it from their own thread only.
    std::atomic<std::chrono::steady_clock::duration> elapsed{std::chrono::hours(1000)};
};

TEST_F(GeoIpServiceTest, LocalAddressesAndAnEmptyCountrySetNeverReachTheNetwork) {
    auto service = makeService({"cn"});
    // Private, link-local and unique local addresses, and the empty text. They are settled at
    // once: not blocked, not pending, and with a record of type None.
    for (std::string address : {"", "10.1.2.3", "192.168.0.10", "172.16.5.4", "169.254.1.1", "fe80::1", "fd12::1"}) {
        auto r = service->lookup(address);
        EXPECT_FALSE(r.blocked) << address;
        EXPECT_FALSE(r.pending) << address;
        ASSERT_TRUE(r.blockedClass) << address;
        EXPECT_EQ(r.blockedClass->type, ThreatType::None) << address;
    }
    // With no country blocked the location cannot matter, so even a public address that the server
    // knows is settled without a request.
    auto open = makeService({});
    auto r = open->lookup("203.0.113.9");
    EXPECT_FALSE(r.blocked);
    EXPECT_FALSE(r.pending);
    EXPECT_EQ(r.blockedClass->ipAddress, "203.0.113.9");
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(GeoIpServiceTest, ABurstOfLookupsOfOneAddressMakesOneRequestAndThenBlocks) {
    // The service answers slowly, so that every lookup of the burst happens while the address resolves.
    answerSlowly(kBeijing, 500ms);
    auto service = makeService({"cn"});

    constexpr int kLookups = 50;
    std::atomic<int> pending{0}, blocked{0};
    std::vector<std::thread> threads;
    // Holds all threads back until they exist, so that their lookups fall close together. A shared
    // future is needed because many threads wait on the one promise.
    std::promise<void> go;
    auto start = go.get_future().share();
    for (int i = 0; i < kLookups; ++i) {
        threads.emplace_back([&] {
            start.wait();
            auto r = service->lookup("203.0.113.9");
            if (r.pending) ++pending;
            if (r.blocked) ++blocked;
        });
    }
    go.set_value();
    for (auto& t : threads)
        t.join();
    // All 50 lookups return before the delayed answer, so none of them can know the location yet.
    // The request count below shows that they shared one request.
    EXPECT_EQ(pending.load(), kLookups) << "every lookup before the answer is pending";
    EXPECT_EQ(blocked.load(), 0);

    ASSERT_TRUE(waitForResolutions(1));
    EXPECT_EQ(server.requestCount("/location.php"), 1u);
    EXPECT_FALSE(service->isResolving("203.0.113.9"));

    auto r = service->lookup("203.0.113.9");
    // The blocked set was given as "cn" and the answer says "CN", so the comparison ignores letter
    // case.
    EXPECT_TRUE(r.blocked);
    EXPECT_FALSE(r.pending);
    ASSERT_TRUE(r.geo);
    EXPECT_EQ(r.geo->countryCode, "CN");
    // Coordinates are kept as text, with the digits of the number that was served.
    EXPECT_EQ(r.geo->latitude, "39.9042");
    EXPECT_EQ(r.geo->longitude, "116.4074");
    EXPECT_EQ(r.geo->til, 86400);
    EXPECT_EQ(r.blockedClass->type, ThreatType::Geofence);
    EXPECT_EQ(r.blockedClass->country, "CN"); // the stored case
    EXPECT_FALSE(r.blockedClass->host);
    EXPECT_EQ(r.blockedClass->ipAddress, "203.0.113.9");

    // The log has to be flushed before it is read, as the write may still be waiting.
    repository->flush();
    auto logged = repository->find("203.0.113.9");
    ASSERT_TRUE(logged) << "a block is written to the geo log";
    EXPECT_EQ(logged->city, "Beijing");
    EXPECT_EQ(server.requestCount("/location.php"), 1u);
}

TEST_F(GeoIpServiceTest, AKnownLocationInAnUnblockedCountryIsSettledWithoutAnotherRequest) {
    auto service = makeService({"cn"});
    EXPECT_TRUE(service->lookup("198.51.100.7").pending);
    ASSERT_TRUE(waitForResolutions(1));
    // The first lookup was pending; these find the location in memory, so the request count stays
    // at one.
    for (int i = 0; i < 3; ++i) {
        auto r = service->lookup("198.51.100.7");
        EXPECT_FALSE(r.blocked);
        EXPECT_FALSE(r.pending) << "the location is known: the block check may remember the address as allowed";
    }
    EXPECT_EQ(server.requestCount("/location.php"), 1u);
    repository->flush();
    EXPECT_FALSE(repository->find("198.51.100.7")) << "only blocks enter the geo log";

    // The country set changes: the same cached location now blocks.
    service->setBlockedCountries({"GB"});
    // There is nothing to wait for: what is remembered is the location, not the verdict, and the
    // country is compared again on each lookup.
    EXPECT_TRUE(service->lookup("198.51.100.7").blocked);
}

TEST_F(GeoIpServiceTest, AFailedLookupRestsItsAddressLongerAfterEachFailure) {
    auto service = makeService({"cn"});
    LogCapture log;
    auto r = service->lookup("192.0.2.44"); // not in the service's table: 404
    // The two flags differ: pending means the location is unknown, resolving that a request for it
    // is under way. A resting address is pending without resolving.
    EXPECT_TRUE(r.pending);
    EXPECT_TRUE(r.resolving);
    ASSERT_TRUE(waitForResolutions(1));
    EXPECT_TRUE(log.contains("Agent: Error resolving location for IP: 192.0.2.44 (not asked again for 60 s)"))
        << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(service->cachedGeo("192.0.2.44"));

    // Resting: unknown (the flow passes, nothing is remembered as harmless), not asked, nothing logged.
    const std::size_t linesBefore = log.lines().size();
    // A hundred lookups during the rest must cost neither a request nor a log line, or busy
    // connections would flood both.
    for (int i = 0; i < 100; ++i) {
        r = service->lookup("192.0.2.44");
        EXPECT_TRUE(r.pending);
        EXPECT_FALSE(r.resolving);
        EXPECT_FALSE(r.blocked);
    }
    EXPECT_TRUE(service->isResting("192.0.2.44"));
    EXPECT_EQ(server.requestCount("/location.php"), 1u);
    EXPECT_EQ(log.lines().size(), linesBefore);

    // Each rest that ends gives one more request, and the next rest is twice as long, up to an hour. Located
    // addresses in between keep the service as a whole from resting.
    int fresh = 0;
    // A success between two failures breaks the row of failures. Without it the repeated 404s
    // would make the whole service rest, and the rest of this one address could not be observed by
    // itself.
    auto locateAnother = [&] {
        service->lookup("198.51.100." + std::to_string(++fresh)); // the table places any of these in London
    };
    table.set("198.51.100.1", kLondon);
    for (int i = 2; i < 20; ++i)
        table.set("198.51.100." + std::to_string(i), kLondon);
    table.install(server);
    // The first rest was 60 s, and each further failure doubles it. After 1920 s doubling would
    // give 3840 s, which the upper limit cuts to 3600 s, where it stays.
    const int wantRests[] = {120, 240, 480, 960, 1920, 3600, 3600};
    int resolutionsSoFar = 1;
    int previous = 60;
    for (int rest : wantRests) {
        SCOPED_TRACE(rest);
        // Stops one second before the end of the rest, where the address must not be asked; the
        // second added below reaches the end exactly, and it is asked again.
        advance(std::chrono::seconds(previous) - 1s);
        EXPECT_FALSE(service->lookup("192.0.2.44").resolving) << "still resting";
        advance(1s);
        previous = rest;
        locateAnother();
        EXPECT_TRUE(service->lookup("192.0.2.44").resolving) << "asked again once the rest is over";
        // Each turn makes two requests, one for a located address and one for the failing one.
        resolutionsSoFar += 2;
        ASSERT_TRUE(waitForResolutions(resolutionsSoFar));
        EXPECT_TRUE(log.contains("Agent: Error resolving location for IP: 192.0.2.44 (not asked again for " +
                                 std::to_string(rest) + " s)"));
    }
    EXPECT_FALSE(service->isServiceResting());
    // The first failure and two requests in each of the seven turns make 15.
    EXPECT_EQ(server.requestCount("/location.php"), 1u + 2 * std::size(wantRests));
}

// A failing service under steady connections: five addresses looked up ten times a second each for an hour
// (of the injected clock) against a stand-in that answers every request with 503. Each address is asked once
// in the first minute, then the whole service rests and one address at a time tries it, at 1, 2, 4, ... minutes.
TEST_F(GeoIpServiceTest, AFailingServiceIsAskedWithRestraintUnderSteadyConnections) {
    server.setReply("/location.php", Reply{503, "busy"});
    auto service = makeService({"cn"});
    LogCapture log;
    const std::vector<std::string> addresses = {"198.51.100.1", "198.51.100.2", "198.51.100.3", "203.0.113.4",
                                                "203.0.113.5"};
    // Counts by the ip parameter as the server received it; a request without one would appear
    // under "?".
    auto requestsPerAddress = [&] {
        std::map<std::string, int> counts;
        for (const auto& r : server.requests("/location.php"))
            ++counts[r.param("ip").value_or("?")];
        return counts;
    };
    int lookups = 0;
    int started = 0; // resolutions, each told to the observer once it has ended
    // Looks up all the addresses at each step, waits until the requests this started have ended,
    // and then moves the clock. A failed ASSERT leaves only this lambda, so the calls are wrapped
    // in ASSERT_NO_FATAL_FAILURE to end the test as well.
    auto steadily = [&](std::chrono::seconds span, std::chrono::milliseconds step) {
        for (auto t = std::chrono::milliseconds(0); t < span; t += step) {
            for (const auto& a : addresses) {
                if (service->lookup(a).resolving) ++started;
                ++lookups;
            }
            // Each started request is answered before the clock moves on, as it would be in real time. Its end
            // is waited for as the observer hears it, after its lines are written: an address leaves the
            // resolving ones before that.
            ASSERT_TRUE(waitForResolutions(started));
            advance(step);
        }
    };
    // 600 steps of 100 ms with five addresses are 3000 lookups, which may cause no more than five
    // requests.
    ASSERT_NO_FATAL_FAILURE(steadily(60s, 100ms));
    auto counts = requestsPerAddress();
    for (const auto& a : addresses)
        EXPECT_EQ(counts[a], 1) << a << " in the first minute";
    EXPECT_EQ(log.startingWith("Agent: The geo-IP service failed ").size(), 1u);
    std::printf("failing geo-IP service, 5 addresses, %d lookups in a minute: %zu requests (%s)\n", lookups,
                server.requestCount("/location.php"), ::testing::PrintToString(counts).c_str());

    // The rest of the hour: one request per rest of the service that ends (at 1, 3, 7, 15 and 31 minutes).
    ASSERT_NO_FATAL_FAILURE(steadily(3540s, 1s));
    const std::size_t total = server.requestCount("/location.php");
    std::size_t errorLines = 0;
    for (const auto& e : log.entries())
        errorLines += e.level == oslog::Level::error;
    std::printf("failing geo-IP service, 5 addresses, %d lookups in an hour: %zu requests, %zu error lines (%s)\n",
                lookups, total, errorLines, ::testing::PrintToString(requestsPerAddress()).c_str());
    // Five requests at the start and five tries afterwards. The rests last 1, 2, 4, 8 and 16
    // minutes, and the following one of 32 would end at minute 63, outside the hour.
    EXPECT_EQ(total, 5u + 5u);
    // Each request logs what failed and for how long the address rests; the service's rest is logged once each.
    EXPECT_EQ(log.startingWith("Agent: Error resolving location for IP: ").size(), total);
    // One line for the first rest and one for each of the five failed tries, which starts the next
    // rest.
    EXPECT_EQ(log.startingWith("Agent: The geo-IP service failed ").size(), 1u + 5u);
    EXPECT_EQ(log.startingWith("Agent: Request failed: ").size(), total);
}

TEST_F(GeoIpServiceTest, AServiceThatAnswersAgainEndsItsRest) {
    // The first answer is held until every address has its waiter: a lookup that ended first would leave
    // nothing to wait for.
    Reply held{500, ""};
    held.holdAtMost = 20s;
    server.setReply("/location.php", held);
    // One request runs at a time and up to 256 addresses may wait, so all five lookups are
    // accepted while the first is held.
    auto service = makeService({"cn"}, GeoIpService::Limits{1, 256});
    LogCapture log;
    // One at a time: the third failure in a row rests the service, and the two addresses still waiting are
    // not asked; whoever waits for them is told at once.
    std::vector<std::string> told;
    std::mutex toldMutex;
    for (int i = 1; i <= 5; ++i) {
        const std::string a = "198.51.100." + std::to_string(i);
        // An address that waits for its turn counts as resolving too, not just the one whose
        // request is running.
        EXPECT_TRUE(service->lookup(a).resolving);
        // The address is captured by value because the callback runs after this turn of the loop
        // has ended. The list is shared with the thread that calls back, hence the mutex.
        EXPECT_TRUE(service->whenResolved(a, [&, a](bool located) {
            std::lock_guard lock(toldMutex);
            told.push_back(a + (located ? " located" : " not located"));
        }));
    }
    // Makes sure that the first request has arrived and is being held before the reply changes.
    ASSERT_TRUE(server.waitForHeld(1, 10s));
    // Set before the release, so the requests that follow are answered at once and not held like
    // the first.
    server.setReply("/location.php", Reply{500, ""});
    server.release();
    // Five resolutions end although three requests are made: the two addresses that were dropped
    // also count and tell their waiters.
    ASSERT_TRUE(waitForResolutions(5));
    EXPECT_EQ(server.requestCount("/location.php"), 3u);
    {
        std::lock_guard lock(toldMutex);
        EXPECT_EQ(told.size(), 5u) << ::testing::PrintToString(told);
    }
    EXPECT_TRUE(service->isServiceResting());
    EXPECT_FALSE(service->lookup("198.51.100.9").resolving) << "nothing is asked while the service rests";
    // With no lookup under way the callback is not accepted, and false tells the caller not to
    // wait for it. Were it called all the same, the test would fail.
    EXPECT_FALSE(service->whenResolved("198.51.100.9", [](bool) { ADD_FAILURE() << "told of no lookup"; }));

    // The rest ends: one address tries the service, the others wait for its answer.
    table.set("198.51.100.4", kBeijing);
    table.install(server);
    // The first rest of the service lasts 60 s, so this reaches its end exactly.
    advance(60s);
    EXPECT_TRUE(service->lookup("198.51.100.4").resolving);
    EXPECT_FALSE(service->lookup("198.51.100.5").resolving) << "one address tries the service at a time";
    ASSERT_TRUE(waitForResolutions(6));
    EXPECT_TRUE(log.contains("Agent: The geo-IP service answers again"));
    EXPECT_FALSE(service->isServiceResting());
    EXPECT_TRUE(service->lookup("198.51.100.4").blocked);
    // One good answer ends the rest for the whole service, so other addresses can be asked again
    // without moving the clock. This address is not in the table and gets a 404, but its
    // resolution ends like any other and is the seventh.
    EXPECT_TRUE(service->lookup("198.51.100.5").resolving) << "asked: it never failed itself";
    ASSERT_TRUE(waitForResolutions(7));
}

TEST_F(GeoIpServiceTest, TheGeoLogAnswersForAddressesNotInMemory) {
    GeoClass geo = GeoIpService::makeGeoClass({"203.0.113.77", "IR", "Iran", "Tehran", "Tehran", 35.6892, 51.389});
    repository->add(geo);
    repository->flush();
    // A new service with an empty memory. The block comes at the first lookup and with no request,
    // so it can only stem from the stored log.
    auto service = makeService({"ir"});
    auto r = service->lookup("203.0.113.77");
    EXPECT_TRUE(r.blocked);
    EXPECT_EQ(r.blockedClass->country, "IR");
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(GeoIpServiceTest, ResolutionsAreBoundedAndExcessAddressesWait) {
    answerSlowly(kLondon, 300ms);
    // One request may run and one address may wait, so a third finds no room.
    auto service = makeService({"cn"}, GeoIpService::Limits{1, 1});
    EXPECT_TRUE(service->lookup("198.51.100.1").pending); // runs
    // Makes sure that the first request is running and no longer takes the waiting place when the
    // second address comes.
    EXPECT_TRUE(server.waitForRequests(1, 5s));
    EXPECT_TRUE(service->lookup("198.51.100.2").pending); // waits
    // The caller still sees pending, since the location is unknown, although nothing was started
    // for this address.
    EXPECT_TRUE(service->lookup("198.51.100.3").pending); // no room: not started, a later flow asks again
    EXPECT_TRUE(service->isResolving("198.51.100.2"));
    EXPECT_FALSE(service->isResolving("198.51.100.3"));
    // Two resolutions and no third: the address that found no room was dropped, not kept for
    // later.
    ASSERT_TRUE(waitForResolutions(2));
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_TRUE(service->cachedGeo("198.51.100.2"));
}

TEST_F(GeoIpServiceTest, TheCacheKeepsAThousandLocations) {
    auto service = makeService({"cn"});
    GeoClass geo = GeoIpService::makeGeoClass({"x", "GB", "United Kingdom", "", "", 1, 2});
    // 1001 different keys go in, and the size must stop at the limit. The keys serve as plain text
    // here, so it does not matter that "198.51.100.1000" is no valid address.
    for (int i = 0; i < 1001; ++i)
        service->cacheGeo("198.51.100." + std::to_string(i), geo);
    EXPECT_EQ(service->cacheSize(), GeoIpService::kCacheLimit);
    service->cacheGeo("198.51.100.1000", geo); // replacing keeps the size
    EXPECT_EQ(service->cacheSize(), GeoIpService::kCacheLimit);
}

TEST(GeoIpServiceRecords, MakeGeoClassFromAnAnswer) {
    // Seconds since the epoch as a fraction, the form the record's time stamp has, so the two can
    // be compared directly.
    auto before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    GeoClass a = GeoIpService::makeGeoClass({"203.0.113.9", "CN", "China", "Beijing", "Haidian", 51.5074, -0.1278});
    GeoClass b = GeoIpService::makeGeoClass({"203.0.113.9", "CN", "China", "Beijing", "Haidian", 0, 2});
    // Each record gets an id of its own, even when both come from the same address.
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.ipAddress, "203.0.113.9");
    EXPECT_GE(a.timeStamp, before);
    EXPECT_EQ(a.til, 86400);
    EXPECT_EQ(a.countryCode, "CN");
    EXPECT_EQ(a.country, "China");
    EXPECT_EQ(a.region, "Beijing");
    EXPECT_EQ(a.city, "Haidian");
    EXPECT_EQ(a.latitude, "51.5074");
    EXPECT_EQ(a.longitude, "-0.1278");
    // Whole numbers keep a decimal part, so 0 becomes "0.0" and 2 becomes "2.0".
    EXPECT_EQ(b.latitude, "0.0");
    EXPECT_EQ(b.longitude, "2.0");
    struct Case {
        double value;
        const char* want;
    };
    // The wanted texts are short forms that read back as the same number: 0.1 gets no trailing
    // digits, while 179.99999999999997 keeps all of its own and is not rounded to 180. Small
    // values use an exponent, and negative zero keeps its sign.
    for (auto c : {Case{0.1, "0.1"}, Case{-33.8688, "-33.8688"}, Case{1e-05, "1e-05"}, Case{-0.0, "-0.0"},
                   Case{179.99999999999997, "179.99999999999997"}})
        EXPECT_EQ(coordinateText(c.value), c.want) << c.value;
}
