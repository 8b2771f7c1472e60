// Connection setup rate to a server in a peer namespace, with no filter and through the filter (netfilter
// queue, frame-capture drain, name-cache lookup, provider, verdict), alternating in one run; prints the rates
// and their ratios. The filter runs three times: with a decision source that allows everything at once (the
// cost of the interception alone), and with the real decision engine as the daemon runs it (the whole
// decision of a named flow against the sample filters and 150 domain list entries; the process behind the
// flow found only when something needs it), once with no process lists (the process is never needed for an
// allowed flow) and once with a process deny list of 50 entries (every flow needs it). The engine's time per
// flow, lookups included, is measured inside the path. Needs root.
// Usage: connection_rate_bench [connections-per-round] [rounds]

#include "com_tarnwick_macos_agent_filter/filter/FilterDataProvider.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterEngine.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterPacketProvider.h"
#include "com_tarnwick_macos_agent_filter/services/AgentMain.h"
#include "platform/netext/FlowMarks.h"
#include "platform/netext/FrameCapture.h"
#include "platform/oslog/OSLog.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/TcpProbe.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tw;
using namespace tw::testing;

namespace {

struct AllowAll : FlowDecisionSource {
    ProcessDetails processDetails(const platform::FilterSocketFlow&) override { return {}; }
    FlowDecision evaluate(const platform::FilterSocketFlow&, const std::optional<std::string>&, LazyProcess&) override {
        return {};
    }
    std::vector<std::string> processWhiteList() override { return {}; }
    bool trainingMode() override { return false; }
};

/// The engine as the provider runs it, with the time it spends per flow added up: the decision, and the
/// process lookup wherever it runs (inside the decision, or for the provider's allow list or event).
struct TimedEngine : FlowDecisionSource {
    explicit TimedEngine(FilterEngine& engine) : engine(engine) {}
    ProcessDetails processDetails(const platform::FilterSocketFlow& flow) override {
        ++lookups;
        if (inDecision) return engine.processDetails(flow); // timed with the decision
        auto start = std::chrono::steady_clock::now();
        ProcessDetails p = engine.processDetails(flow);
        spent += std::chrono::steady_clock::now() - start;
        return p;
    }
    FlowDecision evaluate(const platform::FilterSocketFlow& flow, const std::optional<std::string>& domain,
                          LazyProcess& process) override {
        auto start = std::chrono::steady_clock::now();
        inDecision = true;
        FlowDecision d = engine.evaluate(flow, domain, process);
        inDecision = false;
        spent += std::chrono::steady_clock::now() - start;
        ++flows;
        if (d.drop) ++dropped;
        if (process.found() && process.pid()) ++withProcess;
        return d;
    }
    std::vector<std::string> processWhiteList() override { return engine.processWhiteList(); }
    bool trainingMode() override { return engine.trainingMode(); }

    FilterEngine& engine;
    bool inDecision = false;
    std::chrono::steady_clock::duration spent{0};
    long flows = 0, dropped = 0, withProcess = 0, lookups = 0;
};

/// 150 domain list entries, and with `processDenyList` 50 process deny list entries (which make every flow
/// look its process up: a cached-allowed address does not let a denied program through).
std::shared_ptr<const AgentDefaultsSnapshot> benchSettings(bool processDenyList) {
    auto s = std::make_shared<AgentDefaultsSnapshot>();
    for (int i = 0; i < 50; ++i) {
        const std::string n = std::to_string(i);
        s->domainWhiteList.push_back("allowed" + n + ".example");
        s->domainBlackList.push_back("denied" + n + ".example");
        s->wildcardDomainBlackList.push_back("evil" + n + ".example");
        if (processDenyList) s->processBlackList.push_back("BadTool" + n);
    }
    return s;
}

/// Connects and resets `n` connections one after another; returns connections per second.
double connectRate(int n, const std::string& address, std::uint16_t port) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &dst.sin_addr);
    auto start = std::chrono::steady_clock::now();
    int ok = 0;
    for (int i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) ++ok;
        linger l{1, 0}; // reset on close: no TIME_WAIT to run out of ports
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (ok != n) std::fprintf(stderr, "only %d of %d connections succeeded\n", ok, n);
    return n / seconds;
}

} // namespace

int main(int argc, char** argv) {
    int perRound = argc > 1 ? std::atoi(argv[1]) : 2000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (auto why = NetnsPair::unavailableReason()) {
        std::fprintf(stderr, "connection_rate_bench: %s\n", why->c_str());
        return 1;
    }
    oslog::forceStderr(true);
    NetnsPair pair("bench");
    if (!pair.ok()) {
        std::fprintf(stderr, "connection_rate_bench: %s\n", pair.error().c_str());
        return 1;
    }
    const std::string server = "203.0.113.10";
    pair.addPeerAddress(server);
    TcpServer listener(server, 8080, pair.peer());
    EnterNetns inClient(pair.client());

    platform::FrameCapture capture;
    DNSQuery queries;
    DNSCacheService cache;
    FilterPacketProvider packets(&capture, queries, cache);
    platform::FlowInterceptorOptions options;
    options.firewall = {"TW_BENCH_OUT", 4749, platform::kExtensionSocketMark, platform::kRejectFlowMark, true};
    platform::FlowInterceptor interceptor(options);
    interceptor.setBeforeDecide([&] { capture.drain(); });
    AllowAll allowAll;
    NoGeoLookup geo;
    LogOnlyNotifier notifier;
    FilterRulesBatch batch;
    for (const char* host : {"ads.example.com", "banners.example.net", "tracker.example.com", "metrics.example.net"})
        batch.filterList.emplace_back(host, ThreatType::Advertising);
    batch.filterWild.emplace_back(".adnetwork.test", ThreatType::Advertising);
    batch.filterCard.emplace_back("ad?.example.org", ThreatType::Advertising);
    auto withDenied = benchSettings(true), withoutProcesses = benchSettings(false);
    FilterEngine deniedEngine(geo, notifier, [withDenied] { return withDenied; });
    FilterEngine plainEngine(geo, notifier, [withoutProcesses] { return withoutProcesses; });
    deniedEngine.filterRules().addRules(batch);
    plainEngine.filterRules().addRules(batch);
    TimedEngine timedDenied(deniedEngine), timedPlain(plainEngine);
    FilterProviderServices services;
    FilterDataProvider bare(interceptor, allowAll, services, cache);
    FilterDataProvider withDenyList(interceptor, timedDenied, services, cache);
    FilterDataProvider withoutLists(interceptor, timedPlain, services, cache);
    // The name cache as DNS learning leaves it: the server's name among a thousand others.
    auto fillNames = [&] {
        for (int i = 0; i < 1000; ++i)
            cache.store("h" + std::to_string(i), {"198.51.100." + std::to_string(i % 250)});
        cache.store("server.example", {server});
    };
    auto through = [&](FilterDataProvider& provider) {
        fillNames();
        packets.startFilter(nullptr);
        provider.startFilter(nullptr);
        double rate = connectRate(perRound, server, 8080);
        provider.stopFilter(nullptr);
        packets.stopFilter(nullptr);
        return rate;
    };

    connectRate(200, server, 8080); // warm up
    double plain = 0, intercepted = 0, decidedDenied = 0, decidedPlain = 0;
    for (int r = 0; r < rounds; ++r) {
        plain += connectRate(perRound, server, 8080);
        intercepted += through(bare);
        decidedDenied += through(withDenyList);
        decidedPlain += through(withoutLists);
    }
    plain /= rounds;
    intercepted /= rounds;
    decidedDenied /= rounds;
    decidedPlain /= rounds;
    std::printf("connections/s without filter:                            %.0f\n", plain);
    std::printf("connections/s through filter, allow at once:             %.0f (ratio %.2f)\n", intercepted,
                intercepted / plain);
    std::printf("connections/s through filter, engine, no process lists:  %.0f (ratio %.2f)\n", decidedPlain,
                decidedPlain / plain);
    std::printf("connections/s through filter, engine, process deny list: %.0f (ratio %.2f)\n", decidedDenied,
                decidedDenied / plain);
    std::printf("added per connection, no process lists:                  %.1f us\n",
                (1e6 / decidedPlain) - (1e6 / plain));
    std::printf("added per connection, process deny list:                 %.1f us\n",
                (1e6 / decidedDenied) - (1e6 / plain));
    for (const auto& [label, timed] : {std::pair<const char*, TimedEngine*>{"no process lists", &timedPlain},
                                       std::pair<const char*, TimedEngine*>{"process deny list", &timedDenied}}) {
        if (timed->flows == 0) continue;
        std::printf("engine per flow, %-17s: %.1f us (%ld flows, %ld process lookups, %ld with their "
                    "process, %ld dropped)\n",
                    label, std::chrono::duration<double, std::micro>(timed->spent).count() / timed->flows, timed->flows,
                    timed->lookups, timed->withProcess, timed->dropped);
    }
    return 0;
}
