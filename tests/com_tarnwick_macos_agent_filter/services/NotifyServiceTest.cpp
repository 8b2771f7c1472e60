#include "com_tarnwick_macos_agent_filter/services/NotifyService.h"
#include "shared/NetworkManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/TrustingSession.h"
#include "tools/testservers/HttpsTestServer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using namespace tw;
using tw::testing::sessionTrusting;
using tw::testservers::HttpsTestServer;
using tw::testservers::Reply;
using tw::testsupport::LogCapture;

namespace {

constexpr const char* kEventPath = "/common/collect_event.php";

/// A clock the test moves by hand.
struct ManualClock {
    std::atomic<double> now{1'765'000'000.0};
};

NotifyService::Environment fixedEnvironment(ManualClock& clock, bool connected = true, bool training = false) {
    NotifyService::Environment e;
    e.now = [&clock] { return clock.now.load(); };
    e.isConnected = [connected] { return connected; };
    e.deviceSerial = [] { return std::string("C02XK1ABJGH5"); };
    e.deviceName = [] { return std::string("Front desk"); };
    e.consoleUser = [] { return std::optional<std::string>("ada"); };
    e.trainingMode = [training] { return training; };
    return e;
}

GeoClass china() {
    GeoClass g;
    g.ipAddress = "203.0.113.9";
    g.countryCode = "CN";
    g.country = "China";
    g.latitude = "39.9042";
    g.longitude = "116.4074";
    return g;
}

} // namespace

class NotifyServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.lastError();
        server.setReply(kEventPath, Reply{200, ""});
    }

    std::unique_ptr<NotifyService> makeService(NotifyService::Environment e,
                                               std::optional<std::string> tenant = "tenant-7") {
        return std::make_unique<NotifyService>(sessionTrusting(server), server.baseURL(), std::move(tenant),
                                               std::move(e));
    }

    HttpsTestServer server;
    ManualClock clock;
};

// The spacing of reports: one window of 10 s shared by every type but Activity, a window of 300 s for
// Activity; an event exactly at the end of a window is still dropped.
TEST_F(NotifyServiceTest, BackOffWindows) {
    struct Step {
        double at; // seconds after the start
        ThreatType type;
        bool posted;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    Case cases[] = {
        {"10 s apart: dropped", {{0, ThreatType::Suspect, true}, {10, ThreatType::Suspect, false}}},
        {"10.001 s apart: both", {{0, ThreatType::Suspect, true}, {10.001, ThreatType::Suspect, true}}},
        {"one window for every type", {{0, ThreatType::Suspect, true}, {5, ThreatType::Phishing, false}}},
        {"a dropped event does not move the window",
         {{0, ThreatType::Suspect, true}, {9, ThreatType::BotNet, false}, {10.5, ThreatType::BotNet, true}}},
        {"Activity has its own window",
         {{0, ThreatType::Suspect, true},
          {5, ThreatType::Activity, true},
          {200, ThreatType::Activity, false},
          {305, ThreatType::Activity, false},
          {305.5, ThreatType::Activity, true}}},
        {"a type without a title is not posted but opens a window",
         {{0, ThreatType::Advertising, false}, {5, ThreatType::Suspect, false}, {11, ThreatType::Suspect, true}}},
    };
    for (const auto& c : cases) {
        ManualClock caseClock;
        auto service = makeService(fixedEnvironment(caseClock));
        server.clearRequests();
        std::size_t want = 0;
        double start = caseClock.now;
        for (const auto& s : c.steps) {
            caseClock.now = start + s.at;
            service->notifyEvent(s.type, 812, "203.0.113.9", std::nullopt, "curl", 443, std::nullopt);
            if (s.posted) {
                ++want;
                ASSERT_TRUE(server.waitForRequests(want, 10s, kEventPath)) << c.name << " at " << s.at;
            }
        }
        service.reset(); // waits for nothing more: the session is shared, so look once more after a pause
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(server.requestCount(kEventPath), want) << c.name;
    }
}

TEST_F(NotifyServiceTest, ConcurrentCallersShareOneWindow) {
    auto service = makeService(fixedEnvironment(clock));
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 100; ++k)
                if (service->admit(ThreatType::Suspect)) ++admitted;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(admitted.load(), 1);
}

TEST_F(NotifyServiceTest, ReportBodies) {
    struct Case {
        const char* name;
        ThreatType type;
        std::int64_t pid;
        std::string ip;
        std::optional<std::string> host;
        std::string process;
        std::int64_t port;
        std::optional<GeoClass> geo;
        bool training;
        std::optional<std::string> tenant;
        nlohmann::ordered_json want;
    };
    const std::int64_t ms = static_cast<std::int64_t>(clock.now.load() * 1000);
    auto body = [&](ThreatType type, const char* title, const char* description, const char* ip, const char* region,
                    const char* process, const char* port, const char* pid, const char* mitre, const char* hostname,
                    const char* tenant = "tenant-7", int category = 4) {
        return nlohmann::ordered_json{
            {"tenantid", tenant},
            {"deviceid", "C02XK1ABJGH5"},
            {"devicename", "Front desk"},
            {"timestamp", ms},
            {"username", "ada"},
            {"systemid", 1},
            {"category", category},
            {"type", rawValue(type)},
            {"title", title},
            {"description", description},
            {"hostip", ip},
            {"region", region},
            {"process", process},
            {"port", port},
            {"pid", pid},
            {"mitreid", mitre},
            {"hostname", hostname},
        };
    };
    GeoClass noName = china();
    noName.country = "";
    Case cases[] = {
        {"suspect without a host name", ThreatType::Suspect, 812, "203.0.113.9", std::nullopt, "curl", 443,
         std::nullopt, false, "tenant-7",
         body(ThreatType::Suspect, "Suspicious Address",
              "Unsafe connection to 203.0.113.9. Blocking. Process -> curl Port -> 443 PID -> 812", "203.0.113.9", "",
              "curl", "443", "812", "T1008", "203.0.113.9")},
        {"phishing with a host name", ThreatType::Phishing, 77, "198.51.100.4", "login.example.net", "firefox", 443,
         std::nullopt, false, "tenant-7",
         body(ThreatType::Phishing, "Phishing site detected",
              "Unsafe connection to login.example.net 198.51.100.4. Blocking. Process -> firefox Port -> 443 PID -> 77",
              "198.51.100.4", "", "firefox", "443", "77", "T1566", "login.example.net")},
        {"geofence with its region", ThreatType::Geofence, 0, "203.0.113.9", std::nullopt, "", 0, china(), false,
         "tenant-7",
         body(ThreatType::Geofence, "Egress to restricted geography",
              "Unsafe connection to 203.0.113.9. Blocking. Region: China.", "203.0.113.9", "CN", "", "", "0", "T1535",
              "203.0.113.9")},
        {"geofence whose record has no country name", ThreatType::Geofence, 9, "203.0.113.9", std::nullopt, "nc", 22,
         noName, false, "tenant-7",
         body(ThreatType::Geofence, "Egress to restricted geography",
              "Unsafe connection to 203.0.113.9. Blocking. Region: CN Process -> nc Port -> 22 PID -> 9", "203.0.113.9",
              "CN", "nc", "22", "9", "T1535", "203.0.113.9")},
        {"activity leaves host, port and region empty", ThreatType::Activity, 5, "203.0.113.9", "big.example.net",
         "rsync", 873, china(), false, "tenant-7",
         body(ThreatType::Activity, "Excessive traffic detected", "Exfiltration exceeded threshold of ", "203.0.113.9",
              "", "rsync", "", "5", "", "", "tenant-7", 6)},
        {"training mode marks the title", ThreatType::DenyList, 1, "192.0.2.1", "ads.example", "app", 80, std::nullopt,
         true, std::nullopt,
         body(ThreatType::DenyList, ">>>Deny listed site detected",
              "Unsafe connection to ads.example 192.0.2.1. Blocking. Process -> app Port -> 80 PID -> 1", "192.0.2.1",
              "", "app", "80", "1", "", "ads.example", "")},
        {"bytes that are not UTF-8 are replaced", ThreatType::BotNet, 3, "192.0.2.2",
         std::string("c2.\xff\xfe.example"), std::string("bad\xc3"), 8080, std::nullopt, false, "tenant-7",
         body(
             ThreatType::BotNet, "Botnet C2 Network detected",
             "Unsafe connection to c2.\xEF\xBF\xBD\xEF\xBF\xBD.example 192.0.2.2. Blocking. Process -> bad\xEF\xBF\xBD "
             "Port -> 8080 PID -> 3",
             "192.0.2.2", "", "bad\xEF\xBF\xBD", "8080", "3", "T1041", "c2.\xEF\xBF\xBD\xEF\xBF\xBD.example")},
    };
    for (const auto& c : cases) {
        auto service = makeService(fixedEnvironment(clock, true, c.training), c.tenant);
        server.clearRequests();
        service->notifyEvent(c.type, c.pid, c.ip, c.host, c.process, c.port, c.geo);
        ASSERT_TRUE(server.waitForRequests(1, 10s, kEventPath)) << c.name;
        auto got = server.requests(kEventPath).at(0);
        EXPECT_EQ(got.method, "POST") << c.name;
        EXPECT_EQ(got.target, kEventPath) << c.name;
        EXPECT_EQ(got.header("Content-Type"), "application/json") << c.name;
        EXPECT_EQ(got.header("Authorization"), "Basic dGFybndpY2s6bW92dTdzZWw=") << c.name;
        auto parsed = nlohmann::ordered_json::parse(got.body); // key order kept
        EXPECT_EQ(parsed, c.want) << c.name << "\n got: " << parsed.dump() << "\nwant: " << c.want.dump();
        EXPECT_NE(got.body.find("\n  \"tenantid\""), std::string::npos) << c.name << ": pretty-printed";
    }
}

TEST_F(NotifyServiceTest, WithoutAConnectionNothingIsSent) {
    LogCapture log;
    auto service = makeService(fixedEnvironment(clock, false));
    service->notifyEvent(ThreatType::Suspect, 1, "203.0.113.9", std::nullopt, "curl", 443, std::nullopt);
    EXPECT_TRUE(log.contains("Agent: Error sending event to cloud: No network connection"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(NotifyServiceTest, ARefusalByTheConsoleIsLogged) {
    server.setReply(kEventPath, Reply{503, "busy"});
    LogCapture log;
    auto service = makeService(fixedEnvironment(clock));
    service->notifyEvent(ThreatType::Suspect, 1, "203.0.113.9", std::nullopt, "curl", 443, std::nullopt);
    EXPECT_TRUE(log.waitFor("Agent: Error sending event to cloud: Request failed - Bad server response"));
}

TEST_F(NotifyServiceTest, MissingPartsAreLogged) {
    LogCapture log;
    auto service = makeService(fixedEnvironment(clock));
    service->sendEvent(std::nullopt);
    service->sendEvent(NotifyEventData{});
    EXPECT_TRUE(log.contains("Agent: Notify No event data"));
    EXPECT_TRUE(log.contains("Agent: Notify Category not found"));
    EXPECT_EQ(server.requestCount(), 0u);
}

// In a namespace with only the loopback interface there is no route off the machine: nothing is sent. Once a
// default route exists, the same report goes out (to the console on loopback).
TEST(NotifyServiceNoRoute, ANamespaceWithOnlyLoopbackSendsNothing) {
    if (auto why = tw::testing::networkNamespaceUnavailable()) GTEST_SKIP() << *why;

    int code = tw::testing::runInIsolatedNetwork([] {
        HttpsTestServer server;
        if (!server.start()) return 10;
        server.setReply(kEventPath, Reply{200, ""});
        ManualClock clock;
        auto environment = fixedEnvironment(clock);
        NetworkManager monitor; // watches this namespace
        environment.isConnected = [&monitor] { return monitor.isConnected(); };
        NotifyService service(sessionTrusting(server), server.baseURL(), "t", environment);

        std::this_thread::sleep_for(300ms); // the monitor's first look
        LogCapture log;
        service.notifyEvent(ThreatType::Suspect, 1, "203.0.113.9", std::nullopt, "curl", 443, std::nullopt);
        std::this_thread::sleep_for(300ms);
        if (server.requestCount() != 0) return 11;
        if (!log.contains("Agent: Error sending event to cloud: No network connection")) return 15;

        if (!tw::testing::addDefaultRoute()) return 12;
        for (int i = 0; i < 3000 && !monitor.isConnected(); ++i)
            std::this_thread::sleep_for(10ms);
        if (!monitor.isConnected()) return 13;
        clock.now = clock.now + 11;
        service.notifyEvent(ThreatType::Suspect, 1, "203.0.113.9", std::nullopt, "curl", 443, std::nullopt);
        return server.waitForRequests(1, 10s, kEventPath) ? 0 : 14;
    });
    EXPECT_EQ(code, 0);
}
