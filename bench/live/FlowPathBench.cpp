// The work a queue thread does for one SYN in user space, the kernel's part aside: the queued packet read
// into a flow, the provider's name lookup and the decision engine with the sample filters and 150 domain
// list entries (the "empty lists" mode of the connection-rate benchmark), the verdict handed back (to an
// interceptor that holds no queue: the send itself is the kernel's). Run it under callgrind or perf to see
// what a flow costs; the connection-rate benchmark measures the whole round trip.

#include "com_tarnwick_macos_agent_filter/filter/FilterDataProvider.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterEngine.h"
#include "com_tarnwick_macos_agent_filter/services/AgentMain.h"
#include "platform/oslog/OSLog.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>

using namespace tw;

namespace {

/// An IPv4 TCP SYN as the queue hands it over (headers only).
std::array<std::uint8_t, 40> synPacket(std::uint16_t sourcePort) {
    std::array<std::uint8_t, 40> p{};
    p[0] = 0x45;
    p[3] = 40;
    p[8] = 64;
    p[9] = 6; // TCP
    const std::uint8_t from[] = {192, 0, 2, 1}, to[] = {203, 0, 113, 10};
    std::copy(std::begin(from), std::end(from), p.begin() + 12);
    std::copy(std::begin(to), std::end(to), p.begin() + 16);
    p[20] = static_cast<std::uint8_t>(sourcePort >> 8);
    p[21] = static_cast<std::uint8_t>(sourcePort);
    p[22] = 8080 >> 8;
    p[23] = 8080 & 0xff;
    p[33] = 0x02; // SYN
    return p;
}

void OneSynInUserSpace(benchmark::State& state) {
    auto settings = std::make_shared<AgentDefaultsSnapshot>();
    for (int i = 0; i < 50; ++i) {
        const std::string n = std::to_string(i);
        settings->domainWhiteList.push_back("allowed" + n + ".example");
        settings->domainBlackList.push_back("denied" + n + ".example");
        settings->wildcardDomainBlackList.push_back("evil" + n + ".example");
    }
    std::shared_ptr<const AgentDefaultsSnapshot> snapshot = settings;
    NoGeoLookup geo;
    LogOnlyNotifier notifier;
    FilterEngine engine(geo, notifier, [snapshot] { return snapshot; });
    FilterRulesBatch batch;
    for (const char* host : {"ads.example.com", "banners.example.net", "tracker.example.com", "metrics.example.net"})
        batch.filterList.emplace_back(host, ThreatType::Advertising);
    engine.filterRules().addRules(batch);
    DNSCacheService names;
    for (int i = 0; i < 1000; ++i) names.store("h" + std::to_string(i), {"198.51.100." + std::to_string(i % 250)});
    names.store("server.example", {"203.0.113.10"});
    platform::FlowInterceptor idle{platform::FlowInterceptorOptions{}};
    FilterProviderServices services;
    FilterDataProvider provider(idle, engine, services, names);

    std::uint16_t port = 40000;
    for (auto _ : state) {
        const auto packet = synPacket(port++);
        platform::FilterSocketFlow flow;
        flow.identifier = port;
        platform::parseQueuedPacket(packet, flow);
        benchmark::DoNotOptimize(provider.handleNewFlow(flow));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(OneSynInUserSpace);

} // namespace

int main(int argc, char** argv) {
    tw::oslog::forceStderr(true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
