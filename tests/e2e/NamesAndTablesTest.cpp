// The filter daemon's names, caches and address tables as a whole: the real binary in the client namespace
// of a FilterScene, with its own DNS answers, lists and served rules files, and curl (or a small Python
// client, where a program must resolve and connect apart) as the program whose connections it decides.
// Each verdict is printed ("verdict: ...") so that a run shows what the daemon decided.

#include "tests/e2e/FilterScene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>

using namespace tw;
using namespace tw::e2e;

namespace {

constexpr int kFetched = 0;
constexpr int kRefused = 7;

const char* verdictText(int code) {
    return code == kFetched ? "fetched" : code == kRefused ? "refused" : "other";
}

/// One connection and what it must give: fetched, or refused with an event of this type, host and address.
struct Expect {
    std::string target; // a name curl resolves, an IPv4 address or a bracketed IPv6 one
    int want;
    ThreatType type = ThreatType::None;
    std::string host;     // the event's host name (empty: none)
    std::string address;  // the event's address
    bool newEvent = true; // a refusal that must make an event (false: answered from the cache)
};

/// Fetches each target in turn and checks the verdict and, for a refusal, the event it made (or that it
/// made none).
void expectVerdicts(const FilterScene& scene, const std::string& what, const std::vector<Expect>& expects) {
    std::size_t events = scene.events().size();
    for (const Expect& e : expects) {
        const int got = scene.fetch(e.target).exitCode;
        std::printf("verdict: %-28s %-26s %s\n", what.c_str(), e.target.c_str(), verdictText(got));
        EXPECT_EQ(got, e.want) << what << ": " << e.target;
        if (e.want != kRefused || !e.newEvent || got != kRefused) {
            continue;
        }
        auto log = scene.waitForEvents(events + 1);
        if (log.size() != events + 1) {
            ADD_FAILURE() << what << ": " << e.target << " made no event\n" << describe(log);
            events = log.size();
            continue;
        }
        events = log.size();
        const EventLog& event = log.back();
        EXPECT_EQ(event.threatType, e.type) << e.target << "\n" << describe(log);
        EXPECT_EQ(event.hostname.value_or(""), e.host) << e.target;
        EXPECT_EQ(event.ipAddress, e.address) << e.target;
        std::printf("event:   %-28s %s / %s / %s\n", what.c_str(), std::string(title(event.threatType)).c_str(),
                    event.hostname.value_or("-").c_str(), event.ipAddress.value_or("-").c_str());
    }
    // Refusals answered from the cache leave no event behind: nothing came after the last one counted.
    EXPECT_EQ(scene.events().size(), events) << what << "\n" << describe(scene.events());
}

void stopDaemon(FilterScene& scene, pid_t daemon) {
    const int status = scene.pair().stopProcess(daemon, SIGTERM, 30000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << scene.daemonLog();
}

class NamesAndTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = FilterScene::unavailableReason()) GTEST_SKIP() << *why;
    }
    FilterScene& makeScene(const FilterScene::ExtraHosts& hosts) {
        m_scene.reset(); // one scene at a time: each points this process's environment at itself
        m_scene = std::make_unique<FilterScene>(hosts);
        return *m_scene;
    }
    std::unique_ptr<FilterScene> m_scene;
};

} // namespace

// An answer that holds only an IPv4-mapped address (::ffff:a.b.c.d): the program connects over IPv4, and the
// flow must still be judged by the name. A user entry written in the mapped form stands for the IPv4 address.
TEST_F(NamesAndTablesTest, MappedAnswersAndEntriesJudgeTheIPv4Flow) {
    FilterScene::ExtraHosts hosts;
    hosts.names = {{"mapped-deny.example", "::ffff:10.9.10.8"},
                   {"mapped-news.example", "::ffff:203.0.113.70"},
                   {"x.adnetwork.test", "::ffff:203.0.113.71"}, // Advertising in the sample filters
                   {"mapped-entry.example", "203.0.113.72"}};
    hosts.peerAddresses = {"10.9.10.8", "203.0.113.70", "203.0.113.71", "203.0.113.72"};
    FilterScene& scene = makeScene(hosts);
    ASSERT_TRUE(scene.ok()) << scene.error();
    scene.storeList("BlackListPrefs", {"mapped-deny.example", "::ffff:203.0.113.72"});
    const pid_t daemon = scene.startDaemon();
    ASSERT_TRUE(scene.rulesInstalled()) << scene.daemonLog();

    expectVerdicts(scene, "mapped answer",
                   {{"mapped-deny.example", kRefused, ThreatType::DenyList, "mapped-deny.example", "10.9.10.8"},
                    {"mapped-news.example", kFetched},
                    {"x.adnetwork.test", kRefused, ThreatType::Advertising, "x.adnetwork.test", "203.0.113.71"},
                    {"mapped-entry.example", kRefused, ThreatType::DenyList, "mapped-entry.example", "203.0.113.72"}});
    stopDaemon(scene, daemon);
}

namespace {

/// Networks of every length from /1 to /32, each written with host bits set or with its address under
/// another first octet than much of what it covers; and the addresses just inside and just outside each.
const char* const kNetworks[] = {"200.1.2.3/1", "13.0.0.0/7",   "20.1.2.3/8", "30.200.0.0/9",
                                 "40.1.9.9/16", "50.1.2.77/24", "60.1.2.3/32"};
struct Target {
    const char* network;
    const char* address;
    bool inside;
};
const Target kTargets[] = {
    {"/1", "150.0.0.5", true}, {"/7", "12.0.0.5", true},   {"/7", "13.0.0.5", true},   {"/7", "14.0.0.5", false},
    {"/8", "20.9.9.9", true},  {"/8", "21.0.0.5", false},  {"/9", "30.128.0.5", true}, {"/9", "30.100.0.5", false},
    {"/16", "40.1.0.5", true}, {"/16", "40.2.0.5", false}, {"/24", "50.1.2.5", true},  {"/24", "50.1.3.5", false},
    {"/32", "60.1.2.3", true}, {"/32", "60.1.2.4", false},
};

/// "at-150-0-0-5.example" for 150.0.0.5.
std::string nameOf(const Target& t) {
    std::string address = t.address;
    std::replace(address.begin(), address.end(), '.', '-');
    return "at-" + address + ".example";
}

std::string ipEntries() {
    std::string out;
    for (const char* network : kNetworks)
        out += std::string("    <ip>") + network + "</ip>\n";
    return out;
}

} // namespace

// A blocks file's network refuses exactly the addresses it covers, whatever its length and first octet.
TEST_F(NamesAndTablesTest, BlocksFileNetworksOfEveryLengthRefuseExactlyWhatTheyCover) {
    FilterScene::ExtraHosts hosts;
    for (const Target& t : kTargets) {
        hosts.names.emplace_back(nameOf(t), t.address);
        hosts.peerAddresses.emplace_back(t.address);
    }
    FilterScene& scene = makeScene(hosts);
    ASSERT_TRUE(scene.ok()) << scene.error();
    ASSERT_TRUE(scene.serveRules("tarnwick_blocks", "<blocks>\n  <group id=\"botnet\">\n    <title>Wide</title>\n" +
                                                        ipEntries() + "  </group>\n</blocks>\n"));
    const pid_t daemon = scene.startDaemon();
    ASSERT_TRUE(scene.rulesInstalled()) << scene.daemonLog();

    std::vector<Expect> expects;
    for (const Target& t : kTargets) {
        // Named, so that an address no network covers is an ordinary destination (a bare one is Suspect).
        if (t.inside) {
            expects.push_back({nameOf(t), kRefused, ThreatType::BotNet, nameOf(t), t.address});
        } else {
            expects.push_back({nameOf(t), kFetched});
        }
    }
    expectVerdicts(scene, "blocks file", expects);
    stopDaemon(scene, daemon);
}

// An allow file's network lets exactly the addresses it covers through: a bare public address it covers
// connects, one beside it is refused as Suspect.
TEST_F(NamesAndTablesTest, AllowFileNetworksOfEveryLengthAllowExactlyWhatTheyCover) {
    FilterScene::ExtraHosts hosts;
    for (const Target& t : kTargets)
        hosts.peerAddresses.emplace_back(t.address);
    FilterScene& scene = makeScene(hosts);
    ASSERT_TRUE(scene.ok()) << scene.error();
    ASSERT_TRUE(scene.serveRules("tarnwick_allow", "<allow>\n" + ipEntries() + "</allow>\n"));
    const pid_t daemon = scene.startDaemon();
    ASSERT_TRUE(scene.rulesInstalled()) << scene.daemonLog();

    std::vector<Expect> expects;
    for (const Target& t : kTargets) {
        if (t.inside) {
            expects.push_back({t.address, kFetched});
        } else {
            expects.push_back({t.address, kRefused, ThreatType::Suspect, "", t.address});
        }
    }
    expectVerdicts(scene, "allow file", expects);
    stopDaemon(scene, daemon);
}

// /0 holds every address of its family, in the blocks file and in the allow file.
TEST_F(NamesAndTablesTest, ZeroLengthNetworksHoldEveryAddressOfTheirFamily) {
    struct Case {
        const char* blocks;
        const char* allow;
        std::vector<Expect> expects;
    };
    const std::string bareV6 = std::string("[") + FilterScene::kBareV6 + "]";
    const Case cases[] = {
        {"77.1.2.3/0",
         "::/0",
         {{"news.example", kRefused, ThreatType::BotNet, "news.example", FilterScene::kNewsV4}, {bareV6, kFetched}}},
        {"::/0",
         "77.1.2.3/0",
         {{FilterScene::kBareV4, kFetched},
          {"news6.example", kRefused, ThreatType::BotNet, "news6.example", FilterScene::kNewsV6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("blocks ") + c.blocks + ", allow " + c.allow);
        FilterScene& scene = makeScene({});
        ASSERT_TRUE(scene.ok()) << scene.error();
        ASSERT_TRUE(scene.serveRules("tarnwick_blocks", std::string("<blocks><group id=\"botnet\"><ip>") + c.blocks +
                                                            "</ip></group></blocks>\n"));
        ASSERT_TRUE(scene.serveRules("tarnwick_allow", std::string("<allow><ip>") + c.allow + "</ip></allow>\n"));
        const pid_t daemon = scene.startDaemon();
        ASSERT_TRUE(scene.rulesInstalled()) << scene.daemonLog();
        expectVerdicts(scene, std::string("/0 ") + c.blocks + " " + c.allow, c.expects);
        stopDaemon(scene, daemon);
    }
}

// Names share addresses (a CDN serves many): a block holds for the name it was made for. A harmless name is
// let through before and after a blocked neighbour; each blocked name makes its own event, once.
TEST_F(NamesAndTablesTest, ABlockHoldsForItsOwnNameOnASharedAddress) {
    FilterScene::ExtraHosts hosts;
    hosts.names = {{"okname.example", "203.0.113.90"},
                   {"bad1.example", "203.0.113.90"},
                   {"bad2.example", "203.0.113.90"},
                   {"okname2.example", "203.0.113.91"},
                   {"bad3.example", "203.0.113.91"}};
    hosts.peerAddresses = {"203.0.113.90", "203.0.113.91"};
    FilterScene& scene = makeScene(hosts);
    ASSERT_TRUE(scene.ok()) << scene.error();
    scene.storeList("BlackListPrefs", {"bad1.example", "bad2.example", "bad3.example"});
    const pid_t daemon = scene.startDaemon();
    ASSERT_TRUE(scene.rulesInstalled()) << scene.daemonLog();

    const auto deny = ThreatType::DenyList;
    expectVerdicts(scene, "shared address",
                   {{"bad2.example", kRefused, deny, "bad2.example", "203.0.113.90"},
                    {"okname.example", kFetched},
                    {"bad2.example", kRefused, deny, "", "", false},
                    {"bad1.example", kRefused, deny, "bad1.example", "203.0.113.90"},
                    {"okname.example", kFetched},
                    {"bad1.example", kRefused, deny, "", "", false},
                    {"okname2.example", kFetched},
                    {"bad3.example", kRefused, deny, "bad3.example", "203.0.113.91"},
                    {"okname2.example", kFetched}});
    stopDaemon(scene, daemon);
}

// A program that resolved a name, then a busy desktop's worth of others, then connected to the address it
// was given (as a browser does with its own cache of answers) is judged by that name.
TEST_F(NamesAndTablesTest, ANameResolvedBeforeABusyMinuteStillJudgesItsFlow) {
    constexpr int kOthers = 1100;
    FilterScene::ExtraHosts hosts;
    hosts.names = {{"denied-busy.example", "10.9.20.8"}, {"public-busy.example", "203.0.113.81"}};
    for (int i = 0; i < kOthers; ++i) {
        hosts.names.emplace_back("n" + std::to_string(i) + ".busy.example",
                                 "100.64." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250));
    }
    hosts.peerAddresses = {"10.9.20.8", "203.0.113.81"};
    FilterScene& scene = makeScene(hosts);
    ASSERT_TRUE(scene.ok()) << scene.error();
    scene.storeList("BlackListPrefs", {"denied-busy.example"});
    const pid_t daemon = scene.startDaemon();
    ASSERT_TRUE(scene.rulesInstalled()) << scene.daemonLog();

    // Resolves the two names, then the others, then connects to the two addresses it got, in that order.
    const std::string client = R"(
import socket, sys
first = [socket.getaddrinfo(n, 80, socket.AF_INET, socket.SOCK_STREAM)[0][4][0] for n in sys.argv[1:3]]
for i in range(int(sys.argv[3])):
    socket.getaddrinfo("n%d.busy.example" % i, 80, socket.AF_INET, socket.SOCK_STREAM)
for address in first:
    try:
        socket.create_connection((address, 80), timeout=30).close()
        print(address, "connected", flush=True)
    except ConnectionRefusedError:
        print(address, "refused", flush=True)
    except OSError as e:
        print(address, "failed", e, flush=True)
)";
    std::string output;
    scene.pair().run(scene.pair().client(),
                     {"python3", "-c", client, "denied-busy.example", "public-busy.example", std::to_string(kOthers)},
                     &output);
    std::printf("verdict: busy desktop, %d names between resolving and connecting:\n%s", kOthers, output.c_str());
    EXPECT_NE(output.find("10.9.20.8 refused"), std::string::npos) << output << scene.daemonLog();
    EXPECT_NE(output.find("203.0.113.81 connected"), std::string::npos) << output;
    auto events = scene.waitForEvents(1);
    ASSERT_EQ(events.size(), 1u) << describe(events);
    EXPECT_EQ(events[0].threatType, ThreatType::DenyList);
    EXPECT_EQ(events[0].hostname, "denied-busy.example");
    EXPECT_EQ(events[0].ipAddress, "10.9.20.8");
    stopDaemon(scene, daemon);
}

// Entries typed or served with a final dot or with white space around them match the names DNS gives.
TEST_F(NamesAndTablesTest, EntriesWithAFinalDotOrSpacesMatchTheirNames) {
    FilterScene::ExtraHosts hosts;
    hosts.names = {{"trail.example", "203.0.113.95"},
                   {"spaced.example", "203.0.113.96"},
                   {"x.starred.example", "203.0.113.97"},
                   {"dotrule.example", "203.0.113.98"},
                   {"x.dotsuffix.example", "203.0.113.99"}};
    hosts.peerAddresses = {"203.0.113.95", "203.0.113.96", "203.0.113.97", "203.0.113.98", "203.0.113.99"};
    FilterScene& scene = makeScene(hosts);
    ASSERT_TRUE(scene.ok()) << scene.error();
    scene.storeList("BlackListPrefs", {"trail.example.", " spaced.example", "*.starred.example. "});
    ASSERT_TRUE(scene.serveRules("tarnwick_filters", R"(<filters>
  <group id="advertising">
    <option id="ads" default="true" wildcard="false">
      <host name="dotrule.example."/>
      <host name=" .dotsuffix.example. "/>
    </option>
  </group>
</filters>
)"));
    const pid_t daemon = scene.startDaemon();
    ASSERT_TRUE(scene.rulesInstalled()) << scene.daemonLog();

    const auto deny = ThreatType::DenyList;
    const auto ads = ThreatType::Advertising;
    expectVerdicts(scene, "entry forms",
                   {{"trail.example", kRefused, deny, "trail.example", "203.0.113.95"},
                    {"spaced.example", kRefused, deny, "spaced.example", "203.0.113.96"},
                    {"x.starred.example", kRefused, deny, "x.starred.example", "203.0.113.97"},
                    {"dotrule.example", kRefused, ads, "dotrule.example", "203.0.113.98"},
                    {"x.dotsuffix.example", kRefused, ads, "x.dotsuffix.example", "203.0.113.99"}});
    stopDaemon(scene, daemon);
}
