// The data filter on a real netfilter queue inside a namespace pair, with a scripted decision (and, for flows
// that wait for their location, the real decision engine and geo-IP service).

#include "com_tarnwick_macos_agent_filter/filter/FilterDataProvider.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterEngine.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterPacketProvider.h"
#include "com_tarnwick_macos_agent_filter/filter/GeoIpService.h"
#include "platform/netext/Command.h"
#include "platform/netext/FlowMarks.h"
#include "tests/support/DnsFrames.h"
#include "tests/support/Eventually.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/TcpProbe.h"
#include "tests/support/TempDir.h"
#include "tests/support/TrustingSession.h"
#include "tools/testservers/GeoIpTable.h"
#include "tools/testservers/HttpsTestServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <iostream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tw;
using namespace tw::testing;
using namespace std::chrono_literals;
using platform::FilterSocketFlow;

namespace {

constexpr std::uint16_t kPort = 8080;
const std::string kAdsV4 = "203.0.113.20", kDenyV4 = "203.0.113.30", kOkV4 = "203.0.113.10";
const std::string kAdsV6 = "2001:db8:1::20";

/// Drops the deny-listed address (DenyList) and anything named ads.example (Advertising); the fourth flow to
/// the deny-listed address is served "from the cache".
struct ScriptedDecisions : FlowDecisionSource {
    std::mutex mutex;
    std::vector<std::optional<std::string>> domains;
    int evaluations = 0, denyHits = 0;
    std::vector<std::string> allowProcesses;
    bool training = false;
    std::string processName = "curl";

    ProcessDetails processDetails(const FilterSocketFlow&) override { return {1234, processName}; }
    FlowDecision evaluate(const FilterSocketFlow& flow, const std::optional<std::string>& domain,
                          LazyProcess&) override {
        std::lock_guard lock(mutex);
        ++evaluations;
        domains.push_back(domain);
        if (flow.remoteEndpoint->hostname == kDenyV4) {
            return {true, ThreatType::DenyList, ++denyHits > 1};
        }
        if (domain == "ads.example") return {true, ThreatType::Advertising, false};
        return {};
    }
    std::vector<std::string> processWhiteList() override { return allowProcesses; }
    bool trainingMode() override { return training; }
};

struct RecordingServices : FilterProviderServices {
    std::mutex mutex;
    std::vector<FlowBlockEvent> events;
    std::vector<std::string> prompts;
    std::vector<bool> protection, rulesStatus;
    bool rulesLoaded = false;
    int ruleLoads = 0, timerStarts = 0, timerStops = 0, listenerStarts = 0;

    void startListener() override { ++listenerStarts; }
    void startTimer() override { ++timerStarts; }
    void stopTimer() override { ++timerStops; }
    bool rulesInitialized() override { return rulesLoaded; }
    bool initRules() override {
        std::lock_guard lock(mutex);
        ++ruleLoads;
        rulesLoaded = true;
        return true;
    }
    void updateProtectionStatus(bool on) override {
        std::lock_guard lock(mutex);
        protection.push_back(on);
    }
    void updateRulesStatus(bool on) override {
        std::lock_guard lock(mutex);
        rulesStatus.push_back(on);
    }
    void addEvent(const FlowBlockEvent& e) override {
        std::lock_guard lock(mutex);
        events.push_back(e);
    }
    void promptUser(const std::map<std::string, std::string>& flowInfo, const std::string& domain,
                    const std::string& processName, const std::string& type, const std::string& id,
                    double) override {
        std::lock_guard lock(mutex);
        prompts.push_back(flowInfo.at("remoteAddress") + ":" + flowInfo.at("remotePort") + " " + domain + " " +
                          processName + " " + type + " " + id);
    }
};

class FilterDataProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = networkNamespaceUnavailable()) GTEST_SKIP() << *why;
        m_pair = std::make_unique<NetnsPair>("dp");
        ASSERT_TRUE(m_pair->ok()) << m_pair->error();
        m_servers =
            std::make_unique<PeerServers>(*m_pair, std::vector<std::string>{kAdsV4, kDenyV4, kOkV4, kAdsV6}, kPort);
        ASSERT_EQ(m_servers->error(), "");
        m_inClient = std::make_unique<EnterNetns>(m_pair->client());
        platform::FlowInterceptorOptions options;
        options.firewall = {"TW_DP_OUT", 4748, platform::kExtensionSocketMark, platform::kRejectFlowMark, true};
        m_interceptor = std::make_unique<platform::FlowInterceptor>(options);
        m_provider = std::make_unique<FilterDataProvider>(*m_interceptor, m_decisions, m_services, m_cache);
        m_cache.store("ads.example", {kAdsV4, "2001:0db8:0001:0000:0000:0000:0000:0020"});
    }
    void TearDown() override {
        m_provider.reset();
        m_interceptor.reset();
        m_inClient.reset();
        m_servers.reset();
        m_pair.reset();
    }
    /// The event is written just after the verdict; give the flow thread a moment.
    // Waits (up to 30 s) until n events and n prompts are recorded: the prompt goes out after the event.
    void waitForEvents(std::size_t n) {
        for (int i = 0; i < 3000; ++i) {
            {
                std::lock_guard lock(m_services.mutex);
                if (m_services.events.size() >= n && m_services.prompts.size() >= n) return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    void startFilter() {
        std::optional<std::string> error = "not called";
        m_provider->startFilter([&](std::optional<std::string> e) { error = e; });
        ASSERT_FALSE(error) << *error;
    }

    std::unique_ptr<NetnsPair> m_pair;
    std::unique_ptr<PeerServers> m_servers;
    std::unique_ptr<EnterNetns> m_inClient;
    ScriptedDecisions m_decisions;
    RecordingServices m_services;
    DNSCacheService m_cache;
    std::unique_ptr<platform::FlowInterceptor> m_interceptor;
    std::unique_ptr<FilterDataProvider> m_provider;
};

} // namespace

TEST_F(FilterDataProviderTest, BlocksAreRefusedAtOnceRecordedOnceAndNamedFromDns) {
    startFilter();
    EXPECT_TRUE(isFilterActive.load());
    struct Case {
        std::string address;
        ConnectOutcome want;
    };
    for (const auto& c : {Case{kOkV4, ConnectOutcome::connected}, Case{kDenyV4, ConnectOutcome::refused},
                          Case{kDenyV4, ConnectOutcome::refused}, Case{kAdsV4, ConnectOutcome::refused},
                          Case{kAdsV6, ConnectOutcome::refused}}) {
        auto r = connectOnce(c.address, kPort, 5s);
        EXPECT_EQ(outcomeName(r.outcome), outcomeName(c.want)) << c.address;
        EXPECT_EQ(r.retransmits, 0u) << c.address << ": answered at the first SYN";
    }
    waitForEvents(3);
    std::lock_guard lock(m_services.mutex);
    // The second deny-list drop came from the blocked cache: no second event.
    ASSERT_EQ(m_services.events.size(), 3u);
    const auto& deny = m_services.events[0];
    EXPECT_EQ(deny.threatType, ThreatType::DenyList);
    EXPECT_EQ(deny.ipAddress, kDenyV4);
    EXPECT_EQ(deny.port, "8080");
    EXPECT_EQ(deny.processName, "curl");
    EXPECT_EQ(deny.hostname, "");
    EXPECT_EQ(deny.id.size(), 36u);
    EXPECT_EQ(m_services.events[1].hostname, "ads.example");
    EXPECT_EQ(m_services.events[1].threatType, ThreatType::Advertising);
    // IPv6 flows find their names too: the cache is asked with the expanded address.
    EXPECT_EQ(m_services.events[2].hostname, "ads.example");
    EXPECT_EQ(m_services.events[2].ipAddress, kAdsV6);
    ASSERT_EQ(m_services.prompts.size(), 3u);
    EXPECT_EQ(m_services.prompts[1], kAdsV4 + ":8080 ads.example curl Advertising " + m_services.events[1].id);
    EXPECT_EQ(m_servers->acceptedAfterWarmUp(kDenyV4), 0);
}

TEST_F(FilterDataProviderTest, TrainingModeConnectsButStillRecords) {
    m_decisions.training = true;
    startFilter();
    EXPECT_EQ(connectOnce(kAdsV4, kPort, 5s).outcome, ConnectOutcome::connected);
    waitForEvents(1);
    std::lock_guard lock(m_services.mutex);
    ASSERT_EQ(m_services.events.size(), 1u);
    EXPECT_EQ(m_services.events[0].threatType, ThreatType::Advertising);
    EXPECT_EQ(m_services.prompts.size(), 1u);
}

TEST_F(FilterDataProviderTest, AllowListedProcessPassesWithoutDecisionOrEvent) {
    m_decisions.processName = "AcmeUpdater";
    m_decisions.allowProcesses = {"Zeta", "Acme"};
    startFilter();
    EXPECT_EQ(connectOnce(kDenyV4, kPort, 5s).outcome, ConnectOutcome::connected);
    EXPECT_EQ(m_decisions.evaluations, 0);
    EXPECT_TRUE(m_services.events.empty());
}

TEST_F(FilterDataProviderTest, StartLoadsRulesOnceStopTellsTheHelperAndRemovesTheRules) {
    EXPECT_EQ(m_services.timerStarts, 1) << "the provider starts the timer when it is made";
    startFilter();
    EXPECT_EQ(m_services.listenerStarts, 1);
    EXPECT_EQ(m_services.timerStarts, 2) << "and again with the filter";
    // A second start while running is refused and changes nothing.
    std::optional<std::string> error;
    m_provider->startFilter([&](std::optional<std::string> e) { error = e; });
    EXPECT_TRUE(error);

    bool stopped = false;
    m_provider->stopFilter([&] { stopped = true; });
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(isFilterActive.load());
    EXPECT_EQ(m_services.timerStops, 1);
    EXPECT_EQ(platform::runCommand({"iptables-save"}).output.find("TW_DP_OUT"), std::string::npos);
    EXPECT_EQ(connectOnce(kDenyV4, kPort, 5s).outcome, ConnectOutcome::connected);

    startFilter(); // rules are loaded now: no second load
    EXPECT_EQ(m_services.timerStarts, 3) << "a filter switched on again gets its timer back";
    // A provider that goes while filtering takes the interception with it: its handler is never called again.
    m_provider.reset();
    EXPECT_FALSE(m_interceptor->isRunning());
    EXPECT_EQ(platform::runCommand({"iptables-save"}).output.find("TW_DP_OUT"), std::string::npos);
    std::lock_guard lock(m_services.mutex);
    EXPECT_EQ(m_services.ruleLoads, 1);
    EXPECT_EQ(m_services.rulesStatus, std::vector<bool>{true});
    EXPECT_EQ(m_services.protection, (std::vector<bool>{true, false, true}));
}

namespace {

/// Records the name each flow was decided under, by remote address; allows everything.
struct NamesByAddress : FlowDecisionSource {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::optional<std::string>>> decided;
    ProcessDetails processDetails(const FilterSocketFlow&) override { return {}; }
    FlowDecision evaluate(const FilterSocketFlow& flow, const std::optional<std::string>& domain,
                          LazyProcess&) override {
        std::lock_guard lock(mutex);
        decided.emplace_back(flow.remoteEndpoint->hostname, domain);
        return {};
    }
    std::vector<std::string> processWhiteList() override { return {}; }
    bool trainingMode() override { return false; }
};

/// A DNS server on the peer: answers each A query from its table at once.
class TableResponder {
public:
    TableResponder(const std::string& netns, std::map<std::string, std::array<std::uint8_t, 4>> table)
        : m_table(std::move(table)) {
        EnterNetns in(netns);
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        inet_pton(AF_INET, NetnsPair::kPeerV4, &addr.sin_addr);
        timeval poll{0, 50'000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &poll, sizeof poll);
        m_ok = in.ok() && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        m_thread = std::thread([this] { serve(); });
    }
    ~TableResponder() {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    bool ok() const { return m_ok; }

private:
    void serve() {
        std::uint8_t buf[512];
        while (!m_stop) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 13) continue;
            // The question name, label by label, from offset 12.
            std::string name;
            for (std::size_t p = 12; p < static_cast<std::size_t>(n) && buf[p] != 0; p += buf[p] + 1u) {
                if (!name.empty()) name += '.';
                name.append(reinterpret_cast<const char*>(&buf[p + 1]), std::min<std::size_t>(buf[p], n - p - 1));
            }
            auto it = m_table.find(name);
            if (it == m_table.end()) continue;
            const auto& a = it->second;
            auto answer = dnsMessage(static_cast<std::uint16_t>(buf[0] << 8 | buf[1]), true, name,
                                     {aRecord(a[0], a[1], a[2], a[3])});
            sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    std::map<std::string, std::array<std::uint8_t, 4>> m_table;
    int m_fd = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

/// Asks the peer's server for `name` (transaction `id`) and returns once the answer is in.
bool resolve(const std::string& name, std::uint16_t id) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(53);
    inet_pton(AF_INET, NetnsPair::kPeerV4, &server.sin_addr);
    timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    auto query = dnsMessage(id, false, name);
    sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    std::uint8_t buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    close(fd);
    return n > 12 && (buf[0] << 8 | buf[1]) == id;
}

} // namespace

TEST_F(FilterDataProviderTest, AnswerJustBeforeTheSynNamesTheFlowWhileFourClientsConnectAtOnce) {
    // Every name its own address, each asked for and connected to at once, from four clients at a time:
    // the answer must have been filed by whichever queue thread decides the SYN.
    constexpr int kClients = 4, kNamesEach = 18;
    auto nameOf = [](int i) { return "host" + std::to_string(i) + ".client" + std::to_string(i % kClients) + ".example"; };
    auto addressOf = [](int i) { return "198.51.100." + std::to_string(10 + i); };
    std::map<std::string, std::array<std::uint8_t, 4>> table;
    std::map<std::string, std::string> nameOfAddress;
    for (int i = 0; i < kClients * kNamesEach; ++i) {
        ASSERT_TRUE(m_pair->addPeerAddress(addressOf(i)));
        table[nameOf(i)] = {198, 51, 100, static_cast<std::uint8_t>(10 + i)};
        nameOfAddress[addressOf(i)] = nameOf(i);
    }
    constexpr std::uint16_t kNamedPort = 8081; // the fixture's servers hold 8080 on their addresses
    TcpServer server("0.0.0.0", kNamedPort, m_pair->peer());
    TableResponder responder(m_pair->peer(), table);
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(responder.ok());

    platform::FrameCapture capture;
    DNSQuery queries;
    DNSCacheService cache;
    FilterPacketProvider packets(&capture, queries, cache);
    platform::FlowInterceptorOptions options;
    options.firewall = {"TW_DP_OUT", 4748, platform::kExtensionSocketMark, platform::kRejectFlowMark, true, 4};
    platform::FlowInterceptor interceptor(options);
    interceptor.setBeforeDecide([&] { capture.drain(); });
    NamesByAddress decisions;
    FilterDataProvider provider(interceptor, decisions, m_services, cache);
    std::optional<std::string> error = "not called";
    packets.startFilter([&](std::optional<std::string> e) { error = e; });
    ASSERT_FALSE(error) << *error;
    provider.startFilter([&](std::optional<std::string> e) { error = e; });
    ASSERT_FALSE(error) << *error;

    std::atomic<int> unresolved{0}, unconnected{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int k = 0; k < kNamesEach; ++k) {
                const int i = k * kClients + c;
                if (!resolve(nameOf(i), static_cast<std::uint16_t>(1 + i))) {
                    unresolved++;
                    continue;
                }
                if (connectOnce(addressOf(i), kNamedPort, 5s).outcome != ConnectOutcome::connected) unconnected++;
            }
        });
    }
    for (auto& t : clients) t.join();
    provider.stopFilter(nullptr);
    packets.stopFilter(nullptr);
    EXPECT_EQ(unresolved.load(), 0);
    EXPECT_EQ(unconnected.load(), 0);

    std::lock_guard lock(decisions.mutex);
    EXPECT_EQ(decisions.decided.size(), static_cast<std::size_t>(kClients * kNamesEach));
    for (const auto& [address, domain] : decisions.decided) {
        EXPECT_EQ(domain.value_or("(none)"), nameOfAddress[address]) << address;
    }
    auto perQueue = interceptor.counters().flowsPerQueue;
    std::cout << "flows per queue:";
    for (auto n : perQueue) std::cout << " " << n;
    std::cout << "\n";
}

namespace {

struct CountingNotifier : EventNotifier {
    std::atomic<int> reports{0};
    void notifyEvent(ThreatType, std::int64_t, const std::string&, const std::optional<std::string>&,
                     const std::string&, std::int64_t, const std::optional<GeoClass>&) override {
        ++reports;
    }
};

} // namespace

// The decision engine and the geo-IP service as the daemon runs them, with China blocked and the service's
// stand-in on the client's loopback (which the filter never sees). A flow to an address whose country is not
// known yet waits for its lookup: the first flows to China are refused, every one of them, after one request.
TEST_F(FilterDataProviderTest, FlowsToAnAddressNotYetLocatedWaitForItsLookup) {
    const std::string kChina = kDenyV4, kBritain = kOkV4, kSlow = kAdsV4;
    testservers::HttpsTestServer geoServer; // in the client namespace, as the fixture has entered it
    ASSERT_TRUE(geoServer.start()) << geoServer.lastError();
    geoServer.setHandler("/location.php", [&](const testservers::RecordedRequest& r) {
        const std::string ip = r.param("ip").value_or("");
        const testservers::Location china{"CN", "China", "Beijing", "Beijing", 39.9, 116.4};
        const testservers::Location britain{"GB", "United Kingdom", "England", "London", 51.5, -0.12};
        testservers::Reply reply{200, testservers::locationAnswer(ip, ip == kChina ? china : britain)};
        reply.delay = 300ms;
        if (ip == kSlow) reply.holdAtMost = 20s;
        return reply;
    });
    test::TempDir dir{"tarnwick-dp-geo"};
    auto suite = platform::DefaultsSuite::openFile(dir.path() / "suite.json");
    ASSERT_TRUE(suite);
    GeoIpService geo(std::make_shared<GeoIpClient>(sessionTrusting(geoServer), geoServer.baseURL()),
                     std::make_shared<GeoIpRepository>(suite), {"cn"});
    CountingNotifier notifier;
    FilterEngine engine(geo, notifier, [] { return std::make_shared<const AgentDefaultsSnapshot>(); });
    m_cache.store("far.example", {kChina});
    m_cache.store("near.example", {kBritain});
    m_cache.store("slow.example", {kSlow});
    // A bound far above any lookup's time, so that a slow machine (or a sanitizer) does not decide the verdicts.
    platform::FlowInterceptorOptions options;
    options.firewall = {"TW_DP_OUT", 4748, platform::kExtensionSocketMark, platform::kRejectFlowMark, true};
    options.pauseLimit = 60s;
    platform::FlowInterceptor interceptor(options);
    FilterDataProvider provider(interceptor, engine, m_services, m_cache, LocationHoldOptions{20s, 1024});
    std::optional<std::string> error = "not called";
    provider.startFilter([&](std::optional<std::string> e) { error = e; });
    ASSERT_FALSE(error) << *error;

    // Six connections to China at once, none located yet: one lookup, every one refused, one event.
    std::vector<std::thread> clients;
    std::atomic<int> refused{0}, other{0};
    for (int i = 0; i < 6; ++i) {
        clients.emplace_back(
            [&] { (connectOnce(kChina, kPort, 30s).outcome == ConnectOutcome::refused ? refused : other)++; });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(refused.load(), 6);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(geoServer.requestCount("/location.php"), 1u);
    EXPECT_EQ(m_servers->acceptedAfterWarmUp(kChina), 0);
    waitForEvents(1);
    {
        std::lock_guard lock(m_services.mutex);
        ASSERT_EQ(m_services.events.size(), 1u);
        EXPECT_EQ(m_services.events[0].threatType, ThreatType::Geofence);
        EXPECT_EQ(m_services.events[0].hostname, "far.example");
        EXPECT_EQ(m_services.events[0].ipAddress, kChina);
    }
    EXPECT_EQ(notifier.reports.load(), 1);

    // Britain: the first flow waits for its lookup and connects; the address is then known, and no flow to it
    // waits again.
    EXPECT_EQ(connectOnce(kBritain, kPort, 30s).outcome, ConnectOutcome::connected);
    const auto heldSoFar = provider.locationHolds().counters().held;
    EXPECT_EQ(connectOnce(kBritain, kPort, 30s).outcome, ConnectOutcome::connected);
    EXPECT_EQ(provider.locationHolds().counters().held, heldSoFar);
    EXPECT_EQ(heldSoFar, 7u);

    // Stopping while a flow waits (the service holds its answer): the flow gets its verdict (the filter is off:
    // it connects), and the answer that comes later decides nothing.
    std::atomic<int> slowOutcome{-1};
    std::thread slow([&] { slowOutcome = static_cast<int>(connectOnce(kSlow, kPort, 30s).outcome); });
    EXPECT_TRUE(eventually([&] { return provider.locationHolds().heldCount() == 1; }, 10s));
    // The lookup must have reached the service before it is let go: a release that comes first frees nothing.
    ASSERT_TRUE(geoServer.waitForHeld(1, 10s)) << "the slow lookup did not reach the geo-IP service";
    provider.stopFilter(nullptr);
    slow.join();
    EXPECT_EQ(slowOutcome.load(), static_cast<int>(ConnectOutcome::connected));
    EXPECT_EQ(provider.locationHolds().heldCount(), 0u);
    EXPECT_GE(provider.locationHolds().counters().released, 1u);
    geoServer.release();
    EXPECT_TRUE(eventually([&] { return !geo.isResolving(kSlow); }));
}
