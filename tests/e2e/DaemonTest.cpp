// The filter daemon as a whole: the real binary in the client namespace of a FilterScene, with curl as the
// program whose connections it decides and the bus test client as the desktop app.

#include "tests/e2e/FilterScene.h"
#include "tests/support/Files.h"

#include "platform/config/InstallationConfig.h"
#include "platform/defaults/PropertyValue.h"
#include "platform/netext/FilterConfiguration.h"
#include "shared/SerialNumber.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <thread>

using namespace tw;
using namespace tw::e2e;
using namespace std::chrono_literals;

namespace {

constexpr int kFetched = 0;
constexpr int kRefused = 7;

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = FilterScene::unavailableReason()) GTEST_SKIP() << *why;
        m_scene = std::make_unique<FilterScene>();
        ASSERT_TRUE(m_scene->ok()) << m_scene->error();
    }

    FilterScene& scene() { return *m_scene; }

    /// Stops the daemon with a signal; it must end by itself, with status 0.
    void stopDaemon(pid_t daemon, int signal = SIGTERM) {
        int status = scene().pair().stopProcess(daemon, signal, 30000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << scene().daemonLog();
    }

    std::unique_ptr<FilterScene> m_scene;
};

/// The arguments of the next promptUserWithAboutFlow the app received.
nlohmann::json nextPrompt(test::ChildProcess& app) {
    auto line = app.waitFor("call promptUserWithAboutFlow ", FilterScene::kReadyDeadline);
    if (!line) return nullptr;
    return nlohmann::json::parse(*line, nullptr, false);
}

} // namespace

TEST_F(DaemonTest, DenyListedAddressIsRefusedAtOnceRecordedOnceAndAnnouncedToTheApp) {
    scene().storeList("BlackListPrefs", {FilterScene::kBareV4, FilterScene::kBareV6});
    pid_t daemon = scene().startDaemon();
    ASSERT_TRUE(scene().rulesInstalled()) << scene().daemonLog();
    auto app = scene().startApp();
    ASSERT_TRUE(app);

    struct Case {
        const char* address;
        std::string host;
    };
    const Case cases[] = {{FilterScene::kBareV4, FilterScene::kBareV4},
                          {FilterScene::kBareV6, std::string("[") + FilterScene::kBareV6 + "]"}};
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(scene().fetch(c.host).exitCode, kRefused);

        auto events = scene().waitForEvents(++expected);
        ASSERT_EQ(events.size(), expected) << describe(events);
        const EventLog& e = events.back();
        EXPECT_EQ(e.threatType, ThreatType::DenyList);
        EXPECT_EQ(e.processName, "curl");
        EXPECT_EQ(e.ipAddress, c.address);
        EXPECT_EQ(e.port, "80");
        EXPECT_EQ(e.hostname, "");

        auto prompt = nextPrompt(*app);
        ASSERT_TRUE(prompt.is_array() && prompt.size() == 6) << prompt;
        EXPECT_EQ(prompt[0], (nlohmann::json{{"remoteAddress", c.address}, {"remotePort", "80"}}));
        EXPECT_EQ(prompt[1], "");
        EXPECT_EQ(prompt[2], "curl");
        EXPECT_EQ(prompt[3], std::string(title(ThreatType::DenyList)));
        EXPECT_EQ(prompt[4], e.id);
        EXPECT_DOUBLE_EQ(prompt[5].get<double>(), e.timestamp);

        // Again: refused from the blocked cache, with neither a second record nor a second prompt.
        EXPECT_EQ(scene().fetch(c.host).exitCode, kRefused);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(scene().events().size(), expected) << describe(scene().events());
    EXPECT_FALSE(app->waitFor("call promptUserWithAboutFlow ", 300ms));
    stopDaemon(daemon);
}

TEST_F(DaemonTest, BareAddressIsSuspectUntilTheAppAllowListsIt) {
    pid_t daemon = scene().startDaemon();
    ASSERT_TRUE(scene().rulesInstalled()) << scene().daemonLog();
    auto app = scene().startApp();
    ASSERT_TRUE(app);

    const std::string v6 = std::string("[") + FilterScene::kNewsV6 + "]";
    EXPECT_EQ(scene().fetch(FilterScene::kNewsV4).exitCode, kRefused);
    EXPECT_EQ(scene().fetch(v6).exitCode, kRefused);
    auto events = scene().waitForEvents(2);
    ASSERT_EQ(events.size(), 2u) << describe(events);
    EXPECT_EQ(events[0].threatType, ThreatType::Suspect);

    // The app pushes its suite with both addresses on the allow list: the cached blocks go with the push.
    auto rows = nlohmann::json::array();
    for (const char* a : {FilterScene::kNewsV4, FilterScene::kNewsV6})
        rows.push_back({{"domain", a}, {"type", "domain"}, {"managed", false}, {"title", ""}});
    platform::PropertyDictionary suite{{"WhiteListPrefs", rows.dump()}};
    app->send("push " + platform::PropertyValue(suite).toJson().dump());
    ASSERT_EQ(app->waitFor("reply updateSharedDefaultsWith "), "1");

    EXPECT_EQ(scene().fetch(FilterScene::kNewsV4).exitCode, kFetched);
    EXPECT_EQ(scene().fetch(v6).exitCode, kFetched);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(scene().events().size(), 2u) << describe(scene().events());
    stopDaemon(daemon);
}

TEST_F(DaemonTest, TrainingModeLetsTheBlockedFlowThroughAndStillRecordsIt) {
    scene().storeList("BlackListPrefs", {FilterScene::kBareV4});
    scene().storeTraining(true);
    pid_t daemon = scene().startDaemon();
    ASSERT_TRUE(scene().rulesInstalled()) << scene().daemonLog();
    auto app = scene().startApp();
    ASSERT_TRUE(app);

    EXPECT_EQ(scene().fetch(FilterScene::kBareV4).exitCode, kFetched);
    auto events = scene().waitForEvents(1);
    ASSERT_EQ(events.size(), 1u) << describe(events);
    EXPECT_EQ(events[0].threatType, ThreatType::DenyList);
    EXPECT_EQ(events[0].processName, "curl");
    auto prompt = nextPrompt(*app);
    ASSERT_TRUE(prompt.is_array() && prompt.size() == 6) << prompt;
    EXPECT_EQ(prompt[3], std::string(title(ThreatType::DenyList)));
    stopDaemon(daemon);
}

TEST_F(DaemonTest, NamedHostsConnectUnderTheirLearntNamesAndStopRemovesEveryRule) {
    pid_t daemon = scene().startDaemon({"--enable-filter", "--debug"}); // the names learnt are debug lines
    ASSERT_TRUE(scene().rulesInstalled()) << scene().daemonLog();
    EXPECT_EQ(scene().fetch("news.example").exitCode, kFetched);
    EXPECT_EQ(scene().fetch("news6.example").exitCode, kFetched) << scene().daemonLog() << describe(scene().events());
    stopDaemon(daemon, SIGTERM);
    EXPECT_FALSE(scene().anyRuleLeft());
    EXPECT_TRUE(scene().events().empty()) << describe(scene().events());

    std::string text = scene().daemonLog();
    for (const std::string& line : std::vector<std::string>{
             "Agent: Tarnwick Starting Agent", "Agent: => Listener started...",
             "Agent: Filter settings applied successfully",
             "Agent: => Storing DNS Cache Object: {\"Hostname\":\"news.example\",\"ipAddresses\":[\"" +
                 std::string(FilterScene::kNewsV4) + "\"]",
             "Agent: Stopping filter", "Agent: Stopped"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

// An address that a harmless name connected to does not let a listed name that resolves there through.
TEST_F(DaemonTest, AConnectedNameDoesNotOpenItsAddressToAListedName) {
    scene().storeList("BlackListPrefs", {"shares-news.example"});
    pid_t daemon = scene().startDaemon();
    ASSERT_TRUE(scene().rulesInstalled()) << scene().daemonLog();
    EXPECT_EQ(scene().fetch("news.example").exitCode, kFetched);
    EXPECT_EQ(scene().fetch("shares-news.example").exitCode, kRefused);
    auto events = scene().waitForEvents(1);
    ASSERT_EQ(events.size(), 1u) << describe(events);
    EXPECT_EQ(events[0].threatType, ThreatType::DenyList);
    EXPECT_EQ(events[0].hostname, "shares-news.example");
    EXPECT_EQ(events[0].ipAddress, FilterScene::kNewsV4);
    stopDaemon(daemon);
}

// A stored deny list with a row that cannot be read still holds every other row from the start, in either
// stored form; a record of the event log that cannot be read costs that record only; a push whose deny list
// cannot be read is refused with the reason, and the list in force stays.
TEST_F(DaemonTest, DamagedRowsAndRecordsCostOnlyThemselvesAndAnUnreadablePushIsRefused) {
    using platform::PropertyArray;
    using platform::PropertyDictionary;
    using platform::PropertyValue;
    auto row = [](const char* domain) {
        return PropertyValue(
            PropertyDictionary{{"domain", domain}, {"type", "domain"}, {"managed", false}, {"title", ""}});
    };
    const PropertyArray rows{row("news.example"), row("203.0.113.60/30"), row(FilterScene::kBareV6)};
    struct Case {
        const char* name;
        PropertyValue stored;
    };
    const Case cases[] = {
        {"a bare string among good rows",
         std::string("[\"stray.example\",") + PropertyValue(rows).toJson().dump().substr(1)},
        {"an array value with a number among good rows",
         PropertyArray{rows[0], PropertyValue(std::int64_t{1}), rows[1], rows[2]}},
    };
    EventLog older;
    older.id = "older";
    older.threatType = ThreatType::Advertising;
    older.timestamp = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scene().groupSuite()->set("BlackListPrefs", c.stored);
        scene().groupSuite()->set("events_log",
                                  "[" + older.encode() + R"(,{"id":"bad","threatType":"Botnet","timestamp":1}])");
        pid_t daemon = scene().startDaemon();
        ASSERT_TRUE(scene().rulesInstalled()) << scene().daemonLog();

        EXPECT_EQ(scene().fetch("news.example").exitCode, kRefused);
        EXPECT_EQ(scene().fetch(FilterScene::kBareV4).exitCode, kRefused);
        auto events = scene().waitForEvents(3);
        ASSERT_EQ(events.size(), 3u) << describe(events);
        EXPECT_EQ(events[0], older);
        EXPECT_EQ(events[1].threatType, ThreatType::DenyList) << describe(events);
        EXPECT_EQ(events[1].hostname, "news.example");
        EXPECT_EQ(events[2].threatType, ThreatType::DenyList) << describe(events);
        EXPECT_EQ(events[2].ipAddress, FilterScene::kBareV4);

        auto app = scene().startApp();
        ASSERT_TRUE(app);
        const PropertyDictionary unreadable{{"BlackListPrefs", "[{\"domain\":"}, {"WhiteListPrefs", "[]"}};
        app->send("push " + PropertyValue(unreadable).toJson().dump());
        const auto answer = app->waitFor("reply updateSharedDefaultsWith ");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->rfind("0 the deny list (BlackListPrefs) cannot be read: the text is not JSON", 0), 0u)
            << *answer;
        EXPECT_EQ(scene().groupSuite()->object("BlackListPrefs"), std::optional<PropertyValue>(c.stored));
        // The third entry, not asked for before, still holds.
        EXPECT_EQ(scene().fetch(std::string("[") + FilterScene::kBareV6 + "]").exitCode, kRefused);
        events = scene().waitForEvents(4);
        ASSERT_EQ(events.size(), 4u) << describe(events);
        EXPECT_EQ(events[3].threatType, ThreatType::DenyList) << describe(events);
        EXPECT_EQ(events[3].ipAddress, FilterScene::kBareV6);
        stopDaemon(daemon);
    }
}

TEST_F(DaemonTest, KilledDaemonLeavesTrafficFlowingAndTheNextStopCleansUp) {
    scene().storeList("BlackListPrefs", {FilterScene::kBareV4});
    pid_t daemon = scene().startDaemon();
    ASSERT_TRUE(scene().rulesInstalled()) << scene().daemonLog();
    ASSERT_EQ(scene().fetch(FilterScene::kBareV4).exitCode, kRefused);
    scene().pair().stopProcess(daemon, SIGKILL);
    EXPECT_TRUE(scene().rulesInstalled()) << "a killed daemon cannot remove its rules";
    // Nobody listens on the queue: the kernel lets every flow pass, the deny-listed one included.
    EXPECT_EQ(scene().fetch(FilterScene::kBareV4).exitCode, kFetched);
    EXPECT_EQ(scene().fetch("news.example").exitCode, kFetched);

    daemon = scene().startDaemon(); // over the leftovers
    ASSERT_TRUE(scene().rulesInstalled()) << scene().daemonLog();
    EXPECT_EQ(scene().fetch(FilterScene::kBareV4).exitCode, kRefused);
    EXPECT_EQ(scene().fetch("news.example").exitCode, kFetched);
    stopDaemon(daemon, SIGINT);
    EXPECT_FALSE(scene().anyRuleLeft());
}

TEST_F(DaemonTest, FilterConfigurationStartsAndStopsTheFilter) {
    const auto config = scene().filterConfigurationPath();
    pid_t daemon = scene().startDaemon({}, false);
    // Not configured: the daemon serves the bus but filters nothing.
    auto app = scene().startApp();
    ASSERT_TRUE(app) << scene().daemonLog();
    app->send("agentState");
    EXPECT_EQ(app->waitFor("reply agentState "), "{\"active\":false}");
    EXPECT_FALSE(scene().anyRuleLeft());

    // Switched on: both jumps are in. Switched off: every rule and chain of ours is gone.
    auto waitFor = [&](bool installed) {
        return FilterScene::waitUntil(
            [&] { return installed ? scene().rulesInstalled() : !scene().anyRuleLeft(); });
    };
    platform::FilterConfiguration on;
    on.enabled = true;
    ASSERT_TRUE(on.save(config));
    EXPECT_TRUE(waitFor(true)) << scene().daemonLog();
    // The rules go in a moment before the daemon counts itself active: ask until it says so.
    EXPECT_TRUE(FilterScene::waitUntil([&] {
        app->send("agentState");
        return app->waitFor("reply agentState ") == "{\"active\":true}";
    })) << scene().daemonLog();
    EXPECT_EQ(scene().fetch(FilterScene::kBareV4).exitCode, kRefused);

    // An unreadable configuration changes nothing.
    { std::ofstream(config) << "{\"enabled\": \"yes\""; }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(scene().rulesInstalled());

    platform::FilterConfiguration off;
    ASSERT_TRUE(off.save(config));
    EXPECT_TRUE(waitFor(false)) << scene().daemonLog();
    EXPECT_FALSE(scene().anyRuleLeft());
    EXPECT_EQ(scene().fetch(FilterScene::kBareV4).exitCode, kFetched);

    ASSERT_TRUE(on.save(config)); // and on again
    EXPECT_TRUE(waitFor(true)) << scene().daemonLog();
    EXPECT_EQ(scene().fetch(FilterScene::kBareV4).exitCode, kRefused);
    stopDaemon(daemon);
    EXPECT_FALSE(scene().anyRuleLeft());
    EXPECT_NE(scene().daemonLog().find("Agent: Filter configuration unreadable, the filter stays as it is"),
              std::string::npos);
}

TEST_F(DaemonTest, NamesOnTheServedFiltersListAreRefusedAsAdvertisingOverIPv4AndIPv6) {
    pid_t daemon = scene().startDaemon();
    ASSERT_NE(scene().daemonLog().find("Agent: Loading rules: "), std::string::npos) << scene().daemonLog();
    auto app = scene().startApp();
    ASSERT_TRUE(app);

    std::size_t expected = 0;
    for (const auto& host : FilterScene::kAdvertisingHosts) {
        SCOPED_TRACE(host.name);
        ASSERT_NO_FATAL_FAILURE(expectRefusedAsAdvertising(scene(), host, ++expected));
        auto prompt = nextPrompt(*app);
        ASSERT_TRUE(prompt.is_array() && prompt.size() == 6) << prompt;
        EXPECT_EQ(prompt[1], host.name);
        EXPECT_EQ(prompt[3], std::string(title(ThreatType::Advertising)));
    }
    stopDaemon(daemon);
}

// DNS names know no letter case: a listed name asked for in capitals is refused like its listed form, and the
// address does not pass under either spelling afterwards.
TEST_F(DaemonTest, ListedNamesInCapitalsAreRefusedToo) {
    pid_t daemon = scene().startDaemon();
    const FilterScene::NamedHost capitals[] = {{"ADS.EXAMPLE.COM", FilterScene::kAdsV4},
                                               {"Banners.Example.NET", FilterScene::kAdsV6}};
    std::size_t expected = 0;
    for (const auto& host : capitals) {
        SCOPED_TRACE(host.name);
        ASSERT_NO_FATAL_FAILURE(expectRefusedAsAdvertising(scene(), host, ++expected));
    }
    EXPECT_EQ(scene().fetch("ads.example.com").exitCode, kRefused);
    stopDaemon(daemon);
}

// A second daemon is turned away with the reason, and the first one filters on; a daemon not asked for them
// writes no debug lines.
TEST_F(DaemonTest, ASecondDaemonIsTurnedAwayAndTheFirstFiltersOn) {
    scene().storeList("BlackListPrefs", {FilterScene::kBareV4});
    pid_t daemon = scene().startDaemon();
    ASSERT_TRUE(scene().rulesInstalled()) << scene().daemonLog();

    std::string said;
    const int status = scene().pair().run(scene().pair().client(), {FilterScene::daemonPath(), "--enable-filter"}, &said);
    EXPECT_EQ(status, 1) << said;
    EXPECT_NE(said.find("Agent: Another filter daemon (process " + std::to_string(daemon) + ") holds the queue 4747"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("Agent: Tarnwick Starting Agent"), std::string::npos) << "it started nothing\n" << said;

    EXPECT_TRUE(scene().rulesInstalled());
    EXPECT_EQ(scene().fetch(FilterScene::kBareV4).exitCode, kRefused);
    EXPECT_EQ(scene().fetch("news.example").exitCode, kFetched);
    stopDaemon(daemon);
    EXPECT_EQ(scene().daemonLog().find("[debug]"), std::string::npos) << scene().daemonLog();
}

// Without an installation configuration the daemon runs on what is on disk: it says so once, at notice level,
// and fetches nothing. A filter configuration named on the command line that does not exist is warned of, and
// followed once it is written.
TEST_F(DaemonTest, WithoutAnInstallationConfigurationTheDaemonSaysSoOnceAndFetchesNothing) {
    const auto missingConfig = scene().directory() / "no-such.conf";
    const auto filterConfig = scene().directory() / "later-filter.json";
    setenv(platform::kConfigPathEnv, missingConfig.c_str(), 1);
    pid_t daemon = scene().startDaemon({"--filter-config", filterConfig.string()}, false);
    auto logged = [&](const std::string& line) {
        return FilterScene::waitUntil([&] { return scene().daemonLog().find(line) != std::string::npos; });
    };
    ASSERT_TRUE(logged("Agent: Filter configuration: ")) << scene().daemonLog();
    EXPECT_FALSE(scene().anyRuleLeft());

    platform::FilterConfiguration on;
    on.enabled = true;
    ASSERT_TRUE(on.save(filterConfig));
    ASSERT_TRUE(logged("Agent: No update server: loading the rules files on disk")) << scene().daemonLog();
    EXPECT_TRUE(FilterScene::waitUntil([&] { return scene().rulesInstalled(); })) << scene().daemonLog();
    EXPECT_EQ(scene().fetch(FilterScene::kBareV4).exitCode, kRefused) << "a bare address is Suspect";
    stopDaemon(daemon);

    const std::string text = scene().daemonLog();
    std::size_t said = 0;
    for (auto at = text.find("Agent: No installation configuration"); at != std::string::npos;
         at = text.find("Agent: No installation configuration", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << text;
    EXPECT_NE(text.find("[default] [com.tarnwick.macos.agent.filter] Agent: No installation configuration ("),
              std::string::npos)
        << "at notice level\n"
        << text;
    EXPECT_NE(text.find("[error] [com.tarnwick.macos.agent.filter] Agent: The filter configuration " +
                        filterConfig.string() + " given on the command line does not exist"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Agent: Fetching rules file"), std::string::npos) << text;
    EXPECT_EQ(text.find("Agent: Error init Rules"), std::string::npos) << text;
    EXPECT_FALSE(scene().anyRuleLeft());
}

// Inside a network namespace a fresh /sys shows no interface backed by a device, and a virtual machine has no
// firmware serial: the device still has an identity, the daemon publishes it at start, and the facts tool run
// beside it gives the same one.
TEST_F(DaemonTest, TheDeviceHasAnIdentityInsideTheNamespace) {
    pid_t daemon = scene().startDaemon();
    const auto published = SerialNumber::readIdentityFile(SerialNumber::identityFilePath());
    ASSERT_TRUE(published) << SerialNumber::identityFilePath() << "\n" << scene().daemonLog();
    EXPECT_FALSE(published->empty());

    std::string output;
    const int status = scene().pair().run(
        scene().pair().client(),
        {"env", std::string(platform::kContainerRootEnv) + "=" + std::getenv(platform::kContainerRootEnv), TW_FACTS},
        &output);
    ASSERT_EQ(status, 0) << output;
    const auto facts = nlohmann::json::parse(output, nullptr, false);
    ASSERT_TRUE(facts.is_object()) << output;
    EXPECT_EQ(facts["report"]["deviceid"], *published) << output;
    EXPECT_NE(facts["identity"]["source"], "none") << output;
    stopDaemon(daemon);
}

// What the user enters on either list is what the daemon does: each row is pushed as the app pushes its
// lists, and the flow meets exactly the addresses and names the entry covers. Network entries keep their
// length (every length was once read as /24), and a star entry with or without its dot covers every name
// that ends in the rest.
TEST_F(DaemonTest, EachListEntryDecidesExactlyWhatItCovers) {
    pid_t daemon = scene().startDaemon();
    ASSERT_TRUE(scene().rulesInstalled()) << scene().daemonLog();
    auto app = scene().startApp();
    ASSERT_TRUE(app);

    struct Case {
        const char* list; // "WhiteListPrefs" or "BlackListPrefs"
        const char* entry;
        std::string target;
        int want;
    };
    const std::string bareV6 = std::string("[") + FilterScene::kBareV6 + "]";
    const Case cases[] = {
        // Deny list, a named host at 203.0.113.40 (2001:db8:10::10 for news6.example).
        {"BlackListPrefs", "0.0.0.0/0", "news.example", kRefused},
        {"BlackListPrefs", "203.0.0.0/16", "news.example", kRefused},
        {"BlackListPrefs", "203.1.0.0/16", "news.example", kFetched},
        {"BlackListPrefs", "203.0.113.0/24", "news.example", kRefused},
        {"BlackListPrefs", "203.0.113.40/30", "news.example", kRefused},
        {"BlackListPrefs", "203.0.113.44/30", "news.example", kFetched},
        {"BlackListPrefs", "203.0.113.40/32", "news.example", kRefused},
        {"BlackListPrefs", "203.0.113.41/32", "news.example", kFetched},
        {"BlackListPrefs", "2001:db8:10::/48", "news6.example", kRefused},
        {"BlackListPrefs", "2001:db8:11::/48", "news6.example", kFetched},
        // Deny list, names.
        {"BlackListPrefs", "news.example", "news.example", kRefused},
        {"BlackListPrefs", "news.example", "shares-news.example", kFetched},
        {"BlackListPrefs", "*.news.example", "news.example", kRefused},
        {"BlackListPrefs", "*news.example", "news.example", kRefused},
        {"BlackListPrefs", "*news.example", "shares-news.example", kRefused},
        {"BlackListPrefs", "*NEWS.example", "shares-news.example", kRefused},
        {"BlackListPrefs", "*.", "news.example", kFetched},
        // Allow list, an address with no name (suspect unless allowed).
        {"WhiteListPrefs", "203.0.113.0/24", FilterScene::kBareV4, kFetched},
        {"WhiteListPrefs", "203.0.113.64/26", FilterScene::kBareV4, kRefused},
        {"WhiteListPrefs", "203.0.113.60/32", FilterScene::kBareV4, kFetched},
        {"WhiteListPrefs", "203.0.113.61/32", FilterScene::kBareV4, kRefused},
        {"WhiteListPrefs", "2001:db8:10::/64", bareV6, kFetched},
        {"WhiteListPrefs", "2001:db8:10::/128", bareV6, kRefused},
    };
    for (const Case& c : cases) {
        auto rows =
            nlohmann::json::array({{{"domain", c.entry}, {"type", "domain"}, {"managed", false}, {"title", ""}}});
        const std::string other = std::string(c.list) == "WhiteListPrefs" ? "BlackListPrefs" : "WhiteListPrefs";
        platform::PropertyDictionary suite{{c.list, rows.dump()}, {other, std::string("[]")}};
        app->send("push " + platform::PropertyValue(suite).toJson().dump());
        ASSERT_EQ(app->waitFor("reply updateSharedDefaultsWith "), "1") << c.entry;
        const int got = scene().fetch(c.target).exitCode;
        EXPECT_EQ(got, c.want) << c.list << " " << c.entry << " -> " << c.target;
        std::printf("verdict: %s %-18s %-22s %s\n", c.list, c.entry, c.target.c_str(),
                    got == kFetched   ? "fetched"
                    : got == kRefused ? "refused"
                                      : "other");
    }
    stopDaemon(daemon);
}

// A configuration that is there but broken is no plain installation: the daemon says, as an error, what is
// wrong with which file, and filters on with what is on disk.
TEST_F(DaemonTest, ABrokenInstallationConfigurationIsAnErrorNamingTheFault) {
    const std::string served = test::readFile(std::getenv(platform::kConfigPathEnv));
    auto plainHttp = nlohmann::json::parse(served);
    plainHttp["consoleURL"] = "http://127.0.0.1:1";
    struct Case {
        const char* name;
        std::string text;
        std::string fault;
    };
    const Case cases[] = {
        {"truncated", served.substr(0, served.size() / 2), ""},
        {"plain http console", plainHttp.dump(), "\"consoleURL\": must be an https:// URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = scene().directory() / (std::string("broken-") + c.name + ".conf");
        test::writeFile(file, c.text);
        setenv(platform::kConfigPathEnv, file.c_str(), 1);
        pid_t daemon = scene().startDaemon({"--enable-filter"}, false);
        const std::string line = "[error] [com.tarnwick.macos.agent.filter] Agent: The installation configuration is "
                                 "invalid (" +
                                 file.string() + ": " + c.fault;
        EXPECT_TRUE(FilterScene::waitUntil([&] { return scene().daemonLog().find(line) != std::string::npos; }))
            << line << "\n"
            << scene().daemonLog();
        EXPECT_TRUE(FilterScene::waitUntil([&] { return scene().rulesInstalled(); })) << scene().daemonLog();
        stopDaemon(daemon);
    }
    EXPECT_EQ(scene().daemonLog().find("Agent: No installation configuration"), std::string::npos)
        << scene().daemonLog();
}
