// The cost per flow of finding the process behind it (socket diagnostics for the socket, the socket-owner
// cache over /proc for its holder, /proc/PID/exe for the name), and of that lookup together with the
// decision, as the data filter runs them for every new connection. The flows are real connections of this
// process over loopback:
//
//   hit          the same socket again: its holder is cached, one readlink confirms it
//   known miss   a new socket of a process that held sockets before: only that process's descriptors are read
//   cold miss    a new socket with an empty cache: /proc is searched (the counter "processes" says how much)
//   bpf          a new socket, found from the kernel's connect-time record (BPF), with p50 and p99
//   diagnostics  the same sockets found by socket diagnostics and /proc, with p50 and p99
//   decision     the whole decision of a named flow (rules tables holding the sample filters, settings with 150
//                domain list entries, verdict caches warm), as the provider asks for it: with a process deny list
//                of 50 entries it includes a lookup hit; with no process lists it never looks the process up
//
// Timings are of the lookup alone (manual time); making and closing the connections is left out.

#include "com_tarnwick_macos_agent_filter/filter/FilterEngine.h"
#include "com_tarnwick_macos_agent_filter/services/AgentMain.h"
#include "platform/process/FlowOwnerMap.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

namespace tw {
namespace {

/// A loopback listener, and connections to it from this process.
class Loopback {
public:
    Loopback() {
        m_server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_address.sin_family = AF_INET;
        m_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(m_address);
        m_ok = ::bind(m_server, reinterpret_cast<sockaddr*>(&m_address), sizeof(m_address)) == 0 &&
               ::listen(m_server, 4096) == 0 &&
               ::getsockname(m_server, reinterpret_cast<sockaddr*>(&m_address), &length) == 0;
    }
    ~Loopback() { ::close(m_server); }
    bool ok() const { return m_ok; }

    struct Connection {
        int client = -1;
        int accepted = -1;
        platform::FilterSocketFlow flow;
    };
    Connection connect() {
        Connection c;
        c.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(c.client, reinterpret_cast<sockaddr*>(&m_address), sizeof(m_address)) != 0) return c;
        c.accepted = ::accept4(m_server, nullptr, nullptr, SOCK_CLOEXEC);
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        ::getsockname(c.client, reinterpret_cast<sockaddr*>(&local), &length);
        c.flow.localEndpoint = platform::HostEndpoint{"127.0.0.1", std::to_string(ntohs(local.sin_port))};
        c.flow.remoteEndpoint = platform::HostEndpoint{"127.0.0.1", std::to_string(ntohs(m_address.sin_port))};
        return c;
    }
    static void close(Connection& c) {
        linger l{1, 0}; // no TIME_WAIT to run out of ports
        ::setsockopt(c.client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(c.client);
        ::close(c.accepted);
    }

private:
    int m_server = -1;
    sockaddr_in m_address{};
    bool m_ok = false;
};

double processCount() {
    double n = 0;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ++n;
        ::closedir(d);
    }
    return n;
}

template <typename F> double secondsOf(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ProcessLookupHit(benchmark::State& state) {
    Loopback loopback;
    auto c = loopback.connect();
    ProcessDetailsHelpers processes;
    if (!loopback.ok() || !processes.processDetails(c.flow).pid) {
        state.SkipWithError("no loopback connection or process not found");
        return;
    }
    for (auto _ : state) {
        ProcessDetails details;
        state.SetIterationTime(secondsOf([&] { details = processes.processDetails(c.flow); }));
        benchmark::DoNotOptimize(details);
    }
    Loopback::close(c);
}
BENCHMARK(BM_ProcessLookupHit)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ProcessLookupKnownMiss(benchmark::State& state) {
    Loopback loopback;
    ProcessDetailsHelpers processes;
    auto first = loopback.connect();
    if (!loopback.ok() || !processes.processDetails(first.flow).pid) {
        state.SkipWithError("no loopback connection or process not found");
        return;
    }
    Loopback::close(first);
    for (auto _ : state) {
        auto c = loopback.connect();
        ProcessDetails details;
        state.SetIterationTime(secondsOf([&] { details = processes.processDetails(c.flow); }));
        if (!details.pid) state.SkipWithError("process not found");
        Loopback::close(c);
    }
}
BENCHMARK(BM_ProcessLookupKnownMiss)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ProcessLookupColdMiss(benchmark::State& state) {
    Loopback loopback;
    if (!loopback.ok()) {
        state.SkipWithError("no loopback listener");
        return;
    }
    for (auto _ : state) {
        auto processes = std::make_unique<ProcessDetailsHelpers>();
        auto c = loopback.connect();
        ProcessDetails details;
        state.SetIterationTime(secondsOf([&] { details = processes->processDetails(c.flow); }));
        if (!details.pid) state.SkipWithError("process not found");
        Loopback::close(c);
    }
    state.counters["processes"] = processCount();
}
BENCHMARK(BM_ProcessLookupColdMiss)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

/// Times the lookup of the process behind one new loopback connection per iteration, with its percentiles.
void timeLookups(benchmark::State& state, Loopback& loopback, ProcessDetailsHelpers& processes) {
    std::vector<double> times;
    times.reserve(1 << 20);
    for (auto _ : state) {
        auto c = loopback.connect();
        ProcessDetails details;
        double took = secondsOf([&] { details = processes.processDetails(c.flow); });
        state.SetIterationTime(took);
        times.push_back(took * 1e6);
        if (!details.name) state.SkipWithError("process not found");
        Loopback::close(c);
    }
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        state.counters["p50_us"] = times[times.size() / 2];
        state.counters["p99_us"] = times[times.size() * 99 / 100];
    }
}

/// A new connection of this process each time, found from the kernel's connect-time record (BPF): one map
/// lookup, and the executable's path from the cache of this process's start and exec. Percentiles of the
/// single lookups as counters (us).
void BM_ProcessLookupBpf(benchmark::State& state) {
    std::string whyNot;
    std::shared_ptr<const platform::FlowOwnerMap> owners = platform::FlowOwnerMap::open(&whyNot);
    if (!owners) {
        state.SkipWithError(("no BPF: " + whyNot).c_str());
        return;
    }
    Loopback loopback;
    ProcessDetailsHelpers processes;
    processes.setFlowOwners(owners);
    timeLookups(state, loopback, processes);
    state.counters["by_bpf"] = benchmark::Counter(static_cast<double>(processes.tokens().flowOwnerHits()),
                                                  benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ProcessLookupBpf)->UseManualTime()->Unit(benchmark::kMicrosecond);

/// The same connections found by socket diagnostics and /proc, with the same percentiles.
void BM_ProcessLookupDiagnostics(benchmark::State& state) {
    Loopback loopback;
    ProcessDetailsHelpers processes;
    timeLookups(state, loopback, processes);
}
BENCHMARK(BM_ProcessLookupDiagnostics)->UseManualTime()->Unit(benchmark::kMicrosecond);

/// The decision of a named flow as the provider asks for it; state.range(0) says whether the settings hold a
/// process deny list (then the decision looks the process up) or no process lists (then it never does).
void BM_DecisionWithProcessLookupHit(benchmark::State& state) {
    const bool processDenyList = state.range(0) != 0;
    NoGeoLookup geo;
    LogOnlyNotifier notifier;
    auto settings = std::make_shared<AgentDefaultsSnapshot>();
    for (int i = 0; i < 50; ++i) {
        const std::string n = std::to_string(i);
        settings->domainWhiteList.push_back("allowed" + n + ".example");
        settings->domainBlackList.push_back("denied" + n + ".example");
        settings->wildcardDomainBlackList.push_back("evil" + n + ".example");
        if (processDenyList) settings->processBlackList.push_back("BadTool" + n);
    }
    std::shared_ptr<const AgentDefaultsSnapshot> snapshot = settings;
    FilterEngine engine(geo, notifier, [snapshot] { return snapshot; });
    FilterRulesBatch batch;
    for (const char* host : {"ads.example.com", "banners.example.net", "tracker.example.com", "metrics.example.net"})
        batch.filterList.emplace_back(host, ThreatType::Advertising);
    batch.filterWild.emplace_back(".adnetwork.test", ThreatType::Advertising);
    batch.filterCard.emplace_back("ad?.example.org", ThreatType::Advertising);
    engine.filterRules().addRules(batch);

    Loopback loopback;
    auto c = loopback.connect();
    const std::optional<std::string> domain = "news.example";
    if (!loopback.ok() || !engine.processDetails(c.flow).pid) {
        state.SkipWithError("no loopback connection or process not found");
        return;
    }
    double lookups = 0;
    for (auto _ : state) {
        FlowDecision decision;
        state.SetIterationTime(secondsOf([&] {
            // As the provider runs it: the process is found only if the decision asks for it.
            LazyProcess process([&] { return engine.processDetails(c.flow); });
            decision = engine.evaluate(c.flow, domain, process);
            lookups += process.found() ? 1 : 0;
        }));
        if (decision.drop) state.SkipWithError("the named flow was dropped");
    }
    state.counters["lookups/flow"] = benchmark::Counter(lookups, benchmark::Counter::kAvgIterations);
    Loopback::close(c);
}
BENCHMARK(BM_DecisionWithProcessLookupHit)
    ->ArgName("processDenyList")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace tw

BENCHMARK_MAIN();
