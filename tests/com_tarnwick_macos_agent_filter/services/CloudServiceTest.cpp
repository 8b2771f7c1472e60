/*
 * Runs the real cloud service against a local HTTPS test server and a settings suite kept in a
 * temporary directory, then checks the stored settings, the requests the server received and the
 * log. Each test seeds the suite, gives the server its replies, builds the service and starts a
 * sync or a device report. The callbacks handed to the service count cache clears and pushes to
 * the app and keep the blocked countries, so the closing steps of a sync can be checked as well.
 * Network state, serial, host name, clock and hardware root are injected, which keeps the expected
 * values fixed.
 */
#include "com_tarnwick_macos_agent_filter/services/CloudService.h"
#include "base/StringHelpers.h"
#include "com_tarnwick_macos_agent_filter/filter/AgentGeoRules.h"
#include "shared/CloudSettings.h"
#include "shared/ConsoleCredential.h"
#include "tests/platform/hardware/HardwareFixture.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TrustingSession.h"
#include "tools/testservers/HttpsTestServer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

using namespace std::chrono_literals;
using namespace tw;
using tw::testservers::HttpsTestServer;
using tw::testservers::Reply;
using tw::testsupport::LogCapture;

namespace {

constexpr const char* kSerial = "C02TW1CLOUD9";
// The space and the slash are deliberate: both must be percent-encoded in a query, so a tenant
// pasted in raw would fail the check of the request target.
constexpr const char* kTenant = "tenant 7/a";

std::string fixture(const std::string& name) {
    return test::readFile(test::sourceDirectory() / "tests/data/cloud" / name);
}

/// The stored rows of a list key, by expression: {source managed?, type}.
std::map<std::string, std::pair<bool, std::string>> storedRows(platform::DefaultsSuite& suite, const char* key) {
    // A key that was never stored gives an empty map. Two rows with the same "domain" collapse
    // into the later one, so this view can't reveal duplicates. A row lacking one of the three
    // fields makes at() throw, which fails the test.
    std::map<std::string, std::pair<bool, std::string>> out;
    auto text = suite.string(key);
    if (!text) return out;
    for (const auto& row : nlohmann::json::parse(*text))
        out[row.at("domain").get<std::string>()] = {row.at("managed").get<bool>(), row.at("type").get<std::string>()};
    return out;
}

// The stored feature switches by key, as {cloudValue, localValue}: the console's side comes first
// in the pair. An absent key gives an empty map.
std::map<std::string, std::pair<bool, bool>> storedSwitches(platform::DefaultsSuite& suite) {
    std::map<std::string, std::pair<bool, bool>> out;
    auto text = suite.string("appSettings");
    if (!text) return out;
    for (const auto& row : nlohmann::json::parse(*text))
        out[row.at("key").get<std::string>()] = {row.at("cloudValue").get<bool>(), row.at("localValue").get<bool>()};
    return out;
}

} // namespace

class CloudServiceTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can count on a started
    // server and an open suite. The hardware files written below are the source of the system,
    // vendor and product values expected in the device report.
    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.lastError();
        suite = platform::DefaultsSuite::openFile(dir.path() / "suite.json");
        ASSERT_TRUE(suite);
        seedSuite();
        hardware.setProductName("MacBookPro18,3");
        hardware.setBrand("Apple M1 Pro");
        hardware.write("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12.4\"\n");
        hardware.write("/sys/class/dmi/id/sys_vendor", "Apple Inc.\n");
    }

    // Also called at the top of each round of the failure table to undo the previous one. It
    // rewrites these five keys only; anything else a sync stored stays in the suite.
    void seedSuite() {
        // Before: one entry of the user's, one the console pushed earlier, the feature switches with one
        // local choice, restrictions in force and the countries blocked on the device.
        suite->set("WhiteListPrefs", R"([{"domain":"local.example","type":"domain","managed":false,"title":"Mine"},
            {"domain":"old-managed.example","type":"domain","managed":true,"title":"Gone"}])");
        suite->set("BlackListPrefs",
                   R"([{"domain":"mine-denied.example","type":"domain","managed":false,"title":""}])");
        suite->set("appSettings", R"([{"key":"facebook_setting","cloudValue":false,"localValue":true},
            {"key":"profiling","cloudValue":true,"localValue":false}])");
        suite->set("restrictionSettings",
                   R"({"training":false,"geographyLock":false,"allowLock":true,"denyLock":false})");
        suite->set("geo_block_prefs", R"([{"code":"ir","country":"Iran","managed":false}])");
    }

    // Builds new rule stores, settings and a session over the shared suite on each call, and the
    // fixture's pointers then refer to the latest ones. Tests that alter stored settings do so
    // before calling this. The callbacks capture the fixture; that holds because each test keeps
    // the service in a local variable, which is destroyed before the fixture's members.
    std::unique_ptr<CloudService> makeService() {
        deny = std::make_shared<AgentDenyRules>(suite);
        allow = std::make_shared<AgentAllowRules>(suite, deny);
        geo = std::make_shared<AgentGeoRules>(suite);
        settings = std::make_shared<AgentDefaults>(suite);
        CloudService::Parts parts;
        session = tw::testing::sessionTrusting(server);
        parts.session = session;
        parts.consoleURL = server.baseURL();
        parts.tenantId = kTenant;
        parts.allowRules = allow;
        parts.denyRules = deny;
        parts.geoRules = geo;
        parts.settings = settings;
        parts.clearVerdictCaches = [this] { ++cacheClears; };
        parts.setBlockedCountries = [this](const std::set<std::string>& codes) {
            std::lock_guard lock(mutex);
            blockedCountries = codes;
        };
        parts.sendDefaultsToClient = [this] { ++pushes; };
        parts.environment.isConnected = [this] { return connected.load(); };
        parts.environment.deviceSerial = [] { return std::string(kSerial); };
        parts.environment.hostName = [] { return std::string("Front desk"); };
        // The fraction is there for the device report: cut to whole seconds it gives 1741089600000
        // ms, while rounding would give 1741089601000.
        parts.environment.now = [] { return 1741089600.9; };
        // Reads from the fixture's directory and takes the architecture as given, so the report
        // doesn't depend on the machine that runs the tests.
        parts.environment.hardware =
            std::make_shared<platform::HardwareInfo>(platform::HardwareInfo::Options{hardware.root(), "x86_64"});
        parts.environment.shortVersion = "1.4.2";
        parts.environment.buildVersion = "1402";
        return std::make_unique<CloudService>(std::move(parts));
    }

    void serveConsole(Reply globals, Reply macos) {
        server.setReply(CloudService::kGlobalsPath, std::move(globals));
        server.setReply(CloudService::kMacSettingsPath, std::move(macos));
    }

    // Members are destroyed in reverse order, so the directory declared first outlives the suite
    // whose file lies in it. Keep that in mind when moving declarations.
    test::TempDir dir{"tw-cloud"};
    tw::testing::HardwareFixture hardware;
    std::shared_ptr<platform::DefaultsSuite> suite;
    HttpsTestServer server;
    /// The last service's session (it goes before the server, with its connections).
    std::shared_ptr<platform::URLSession> session;
    std::shared_ptr<AgentDenyRules> deny;
    std::shared_ptr<AgentAllowRules> allow;
    std::shared_ptr<AgentGeoRules> geo;
    std::shared_ptr<AgentDefaults> settings;
    std::atomic<bool> connected{true};
    // Atomic, like the flag above, because syncSettings() returns while the sync is still under
    // way, so callbacks may run beside the test's own thread.
    std::atomic<int> cacheClears{0}, pushes{0};
    std::mutex mutex;
    // Empty until the callback has run, which keeps "never told" apart from "told that no country
    // is blocked". Guarded by the mutex.
    std::optional<std::set<std::string>> blockedCountries;
};

TEST_F(CloudServiceTest, ASyncAppliesGlobalsThenTheDevicesSettings) {
    serveConsole(Reply{200, fixture("globals.json")}, Reply{200, fixture("macos.json")});
    auto cloud = makeService();
    // Only starts the work; drain() waits for its end. The checks below would race with the sync
    // if drain() were left out.
    cloud->syncSettings();
    cloud->drain();

    // Requests: the tenant and the device in the query, the credential, the content type.
    for (const char* path : {CloudService::kGlobalsPath, CloudService::kMacSettingsPath}) {
        auto got = server.requests(path);
        ASSERT_EQ(got.size(), 1u) << path;
        EXPECT_EQ(got[0].method, "GET");
        EXPECT_EQ(got[0].param("tenantid"), kTenant);
        EXPECT_EQ(got[0].param("deviceid"), kSerial);
        // param() above gives the decoded value, so the encoding itself is checked on the raw
        // target: the space must be %20 and the slash %2F, with the tenant before the device.
        EXPECT_EQ(got[0].target.substr(got[0].target.find('?')), "?tenantid=tenant%207%2Fa&deviceid=C02TW1CLOUD9");
        EXPECT_EQ(got[0].header("Authorization"), "Basic " + base64(kConsoleCredential));
        EXPECT_EQ(got[0].header("Content-Type"), "text/html");
    }

    // Allow: the stale managed entry went with the globals; the user's entry stays the user's.
    using Rows = std::map<std::string, std::pair<bool, std::string>>;
    EXPECT_EQ(storedRows(*suite, "WhiteListPrefs"), (Rows{{"local.example", {false, "domain"}},
                                                          {"intranet.example.com", {true, "domain"}},
                                                          {"Backup Agent", {true, "macos"}},
                                                          {"crm.example.net", {true, "domain"}}}));
    // Deny: globals and the group's entries side by side; the group's "gambling.example" replaced the global.
    EXPECT_EQ(storedRows(*suite, "BlackListPrefs"), (Rows{{"mine-denied.example", {false, "domain"}},
                                                          {"gambling.example", {true, "domain"}},
                                                          {"203.0.113.66", {true, "domain"}},
                                                          {"*.social.example", {true, "domain"}}}));
    // The rows compared above would look the same whichever "gambling.example" had won, since both
    // are managed domains. The title tells them apart.
    auto denied = deny->itemState();
    EXPECT_EQ(denied.at(RuleKey{RuleType::domain, "gambling.example"}).title, "Gambling (group)");

    // Countries: the console's come in as managed, the device's own stays.
    auto countries = geo->items();
    EXPECT_EQ(countries.size(), 3u);
    EXPECT_EQ(countries.at("kp").source, RuleSource::managedSetting);
    EXPECT_EQ(countries.at("by").source, RuleSource::managedSetting);
    EXPECT_EQ(countries.at("ir").source, RuleSource::localSetting);

    // The seeded set has one flag on and this one has two, so the comparison fails if the sync
    // leaves the old set in place.
    EXPECT_EQ(Restrictions::decode(*suite->string("restrictionSettings")).value(),
              (Restrictions{true, true, false, false}));

    // Feature switches: the console's value, false where it says nothing; local choices survive.
    auto switches = storedSwitches(*suite);
    // Two switches were seeded, so the other fifteen come from the sync. The size has to be
    // checked before the look-ups: operator[] inserts a missing key as {false, false} and would
    // change the count.
    EXPECT_EQ(switches.size(), 17u);
    EXPECT_EQ(switches["advertising"], std::make_pair(true, true));
    // Seeded as {true, false}: the console's side is switched off and the local choice stays off.
    // "facebook_setting" goes the other way, from {false, true} to {true, true}.
    EXPECT_EQ(switches["profiling"], std::make_pair(false, false));
    EXPECT_EQ(switches["facebook_setting"], std::make_pair(true, true));
    EXPECT_EQ(switches["botnet_setting"], std::make_pair(true, true));
    EXPECT_EQ(switches["tiktok_setting"], std::make_pair(false, true)) << "not mentioned: cloud off, default on";

    // The finishing step: caches emptied before and after the snapshot reload, the geofence told, the app
    // sent the suite once.
    auto snapshot = settings->snapshot();
    ASSERT_TRUE(snapshot->restrictions);
    EXPECT_TRUE(snapshot->restrictions->training);
    EXPECT_EQ(cacheClears.load(), 2);
    EXPECT_EQ(pushes.load(), 1);
    std::lock_guard lock(mutex);
    EXPECT_EQ(blockedCountries, (std::set<std::string>{"by", "ir", "kp"}));
}

// Each row pairs a globals reply with a device settings reply and says which of the two must still
// take effect. A 201 counts as a failure even with a good body, and bad globals don't stop the
// device settings from being fetched and applied.
TEST_F(CloudServiceTest, AFailedFetchChangesNothingOfItsOwnAndTheRestGoesOn) {
    const std::string goodGlobals = fixture("globals.json");
    const std::string goodMac = fixture("macos.json");
    struct Case {
        const char* name;
        Reply globals;
        Reply macos;
        const char* log;
        bool globalsApplied;
        bool macApplied;
    } cases[] = {
        {"globals 201", {201, goodGlobals}, {200, goodMac}, "Agent: Bad Server Response", false, true},
        {"globals of the wrong shape",
         {200, R"({"whitelist":{"rules":[]},"blacklist":[]})"},
         {200, goodMac},
         "Agent: Error decoding globals Json: ",
         false,
         true},
        {"globals cut off",
         {200, goodGlobals.substr(0, goodGlobals.size() / 2)},
         {200, goodMac},
         "Agent: Error decoding globals Json: ",
         false,
         true},
        {"device settings 500 after good globals",
         {200, goodGlobals},
         {500, "{}"},
         "Agent: Bad Server Response",
         true,
         false},
        {"device settings not an object",
         {200, goodGlobals},
         {200, "[1,2]"},
         "Agent: Failed to parse JSON data.",
         true,
         false},
        {"device settings cut off",
         {200, goodGlobals},
         {200, goodMac.substr(0, 80)},
         "Agent: Failed to parse JSON data.",
         true,
         false},
        {"device settings without geography",
         {200, goodGlobals},
         {200, R"({"name":"x","network":{},"whitelist":{"rules":[]},"blacklist":{"rules":[]}})"},
         "Agent: Error decoding mac JSON: ",
         true,
         false},
        {"both fail", {503, ""}, {503, ""}, "Agent: Bad Server Response", false, false},
    };
    for (const auto& c : cases) {
        seedSuite();
        serveConsole(c.globals, c.macos);
        // Taken anew in each round, after seeding, because keys outside the seed can carry over
        // from earlier rounds.
        auto before = suite->dictionaryRepresentation();
        cacheClears = 0;
        pushes = 0;
        auto cloud = makeService();
        LogCapture logs;
        cloud->sync();

        bool logged = false;
        // Matches the start of the line only, since the decoding messages go on with details after
        // the colon.
        for (const auto& line : logs.lines())
            logged = logged || line.rfind(c.log, 0) == 0;
        EXPECT_TRUE(logged) << c.name;
        auto after = suite->dictionaryRepresentation();
        // These two entries show whether the globals were applied: "intranet.example.com" arrives
        // with them and the stale managed entry leaves with them. Device settings alone do
        // neither, as the first row shows.
        EXPECT_EQ(storedRows(*suite, "WhiteListPrefs").count("intranet.example.com"), c.globalsApplied ? 1u : 0u)
            << c.name;
        EXPECT_EQ(storedRows(*suite, "WhiteListPrefs").count("old-managed.example"), c.globalsApplied ? 0u : 1u)
            << c.name;
        // All three keys must change when the device settings apply and none when they fail. The
        // seeded values therefore have to differ from what macos.json brings; a seed equal to it
        // would fail the rows that apply.
        for (const char* key : {"restrictionSettings", "appSettings", "geo_block_prefs"})
            EXPECT_EQ(after.at(key) == before.at(key), !c.macApplied) << c.name << " " << key;
        // The finishing step runs whatever became of the fetches.
        EXPECT_EQ(cacheClears.load(), 2) << c.name;
        EXPECT_EQ(pushes.load(), 1) << c.name;
        server.clearRequests();
    }
}

// Good replies are in place, so a request sent in spite of the missing network would be answered
// and counted. The caches are still cleared twice and the app still gets its push.
TEST_F(CloudServiceTest, WithoutNetworkNothingIsAskedButTheSyncFinishes) {
    serveConsole(Reply{200, fixture("globals.json")}, Reply{200, fixture("macos.json")});
    connected = false;
    auto cloud = makeService();
    cloud->sync();
    cloud->collectDevice();
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(pushes.load(), 1);
    EXPECT_EQ(cacheClears.load(), 2);
}

TEST_F(CloudServiceTest, AnUnreachableConsoleStillFinishesTheSync) {
    auto cloud = makeService();
    // Stopped only after makeService(), which takes the base URL and the session from the server.
    // Both fetches then fail to connect, and each logs the same message as a bad status, hence two
    // lines.
    server.stop();
    LogCapture logs;
    cloud->sync();
    EXPECT_EQ(logs.startingWith("Agent: Bad Server Response").size(), 2u);
    EXPECT_EQ(pushes.load(), 1);
}

// The daemon stopping while the console holds its answer: the session is cancelled, the sync ends without
// waiting for the console, logs it plainly (no server fault) and stores nothing.
TEST_F(CloudServiceTest, ACancelledSyncStoresNothingAndSaysSoPlainly) {
    Reply held{200, fixture("globals.json")};
    // Far longer than the 5 s waits below, so a sync that merely sat out the console's answer
    // would miss its deadline instead of passing.
    held.holdAtMost = 20s;
    serveConsole(held, Reply{200, fixture("macos.json")});
    auto before = suite->dictionaryRepresentation();
    auto cloud = makeService();
    LogCapture logs;

    cloud->syncSettings();
    // Makes sure the globals request has reached the server before the session is cancelled;
    // otherwise the test might cancel before anything was in flight.
    ASSERT_TRUE(server.waitForHeld(1, 5s));
    session->invalidateAndCancel();
    // drain() blocks, so it runs on another thread where the wait can be bounded. If the deadline
    // is missed, the future's destructor still waits for drain() to return, and the service,
    // declared earlier, outlives it.
    auto drained = std::async(std::launch::async, [&] { cloud->drain(); });
    ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(server.heldCount(), 1u) << "the sync ended while the console still held its answer";
    server.release();

    EXPECT_EQ(suite->dictionaryRepresentation(), before);
    // The second fetch is logged as cancelled too, yet it never reaches the server, because the
    // session was already cancelled when its turn came.
    EXPECT_EQ(server.requestCount(CloudService::kMacSettingsPath), 0u);
    EXPECT_TRUE(logs.contains("Agent: Console request cancelled: /common/get_globals.php"));
    EXPECT_TRUE(logs.contains("Agent: Console request cancelled: /common/get_macos.php"));
    EXPECT_TRUE(logs.startingWith("Agent: Bad Server Response").empty());
}

// A device whose settings carry no restriction has none in force: the flags the console lifted are off.
TEST_F(CloudServiceTest, SettingsWithoutRestrictionLiftThem) {
    suite->set("restrictionSettings", R"({"training":true,"geographyLock":true,"allowLock":true,"denyLock":true})");
    auto mac = nlohmann::json::parse(fixture("macos.json"));
    // Removes the key altogether. That is accepted and turns all four flags off, unlike a missing
    // "geography", which the failure table expects to be a decoding error that leaves the stored
    // settings alone.
    mac.erase("restriction");
    serveConsole(Reply{200, fixture("globals.json")}, Reply{200, mac.dump()});
    auto cloud = makeService();
    // Confirms that the restriction is in force at the start, so the final check shows a change
    // made by the sync.
    ASSERT_TRUE(settings->snapshot()->restrictions->training);
    cloud->sync();
    EXPECT_EQ(Restrictions::decode(*suite->string("restrictionSettings")).value(), Restrictions{});
    ASSERT_TRUE(settings->snapshot()->restrictions);
    EXPECT_FALSE(settings->snapshot()->restrictions->training);
}

TEST_F(CloudServiceTest, TheDeviceReport) {
    server.setReply(CloudService::kCollectDevicePath, Reply{200, R"({"status":"ok"})"});
    auto cloud = makeService();
    cloud->collectDevice();
    // Waits for the request to arrive instead of assuming that it has been sent by the time
    // collectDevice() returns.
    ASSERT_TRUE(server.waitForRequests(1, 10s, CloudService::kCollectDevicePath));
    auto got = server.requests(CloudService::kCollectDevicePath).at(0);
    EXPECT_EQ(got.method, "POST");
    // The whole target equals the path, so there is no query here: tenant and device travel in the
    // body, unlike in the two settings requests.
    EXPECT_EQ(got.target, CloudService::kCollectDevicePath);
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.header("Authorization"), "Basic " + base64(kConsoleCredential));

    auto body = nlohmann::json::parse(got.body);
    ASSERT_TRUE(body.is_object());
    // The table below names 17 keys as well, so the size and the look-ups together rule out both
    // missing and extra keys.
    EXPECT_EQ(body.size(), 17u);
    using T = nlohmann::json::value_t;
    struct Key {
        const char* name;
        bool number;
    } keys[] = {{"name", false},         {"processors", true}, {"memory", false},   {"systemid", true},
                {"systemver", false},    {"systemos", false},  {"tarnwick", false}, {"build", false},
                {"timestamp", true},     {"productid", false}, {"product", false},  {"deviceid", false},
                {"architecture", false}, {"vendor", false},    {"server", true},    {"tenantid", false},
                {"cpu", false}};
    for (const auto& k : keys) {
        ASSERT_TRUE(body.contains(k.name)) << k.name;
        // Numbers must be JSON integers: 8 passes, 8.0 or "8" doesn't. Note that "memory" is
        // expected as a string.
        if (k.number)
            EXPECT_TRUE(body[k.name].is_number_integer()) << k.name;
        else
            EXPECT_EQ(body[k.name].type(), T::string) << k.name;
    }
    EXPECT_EQ(body["name"], "Front desk");
    EXPECT_EQ(body["systemid"], 1);
    EXPECT_EQ(body["server"], 0);
    // Comes from VERSION_ID in the os-release file written by SetUp; "systemos" joins NAME and
    // that version with a space.
    EXPECT_EQ(body["systemver"], "12.4");
    EXPECT_EQ(body["systemos"], "Debian GNU/Linux 12.4");
    EXPECT_EQ(body["tarnwick"], "1.4.2");
    EXPECT_EQ(body["build"], "1402");
    EXPECT_EQ(body["timestamp"], 1741089600000) << "12:00:00.9 is sent as 12:00:00";
    EXPECT_EQ(body["productid"], "MacBookPro18,3");
    EXPECT_EQ(body["product"], "MacBook Pro (14-inch, 2021)");
    EXPECT_EQ(body["deviceid"], kSerial);
    EXPECT_EQ(body["architecture"], "x86_64");
    EXPECT_EQ(body["vendor"], "Apple Inc.");
    EXPECT_EQ(body["tenantid"], kTenant);
    EXPECT_EQ(body["cpu"], "Apple M1 Pro");
    // Only a lower bound, as the fixture sets no processor count.
    EXPECT_GE(body["processors"].get<int>(), 1);
}

TEST_F(CloudServiceTest, AFailedReportIsLogged) {
    auto cloud = makeService();
    server.stop();
    LogCapture logs;
    cloud->collectDevice();
    // Polls for up to 30 s (3000 rounds of 10 ms) and stops at the first matching line, since the
    // failure may be logged after collectDevice() has returned. The check that follows also fails
    // if more than one line is there by then.
    for (int i = 0; i < 3000 && logs.startingWith("HTTP Error: ").empty(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(logs.startingWith("HTTP Error: ").size(), 1u);
}
