// DNS frames parsed per second: a query and its answer through the packet filter (frame parse, query
// parse, pending map, answer walk with the question check, name cache store), and the parsers alone; and
// what the frame capture's drain costs each connection's decision when no frame waits (needs root: the
// capture runs in a namespace of its own).

#include "com_tarnwick_macos_agent_filter/filter/FilterPacketProvider.h"
#include "platform/netext/FrameCapture.h"
#include "platform/oslog/OSLog.h"
#include "tests/support/DnsFrames.h"
#include "tests/support/NetworkNamespace.h"

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace tw;
using namespace tw::testing;

namespace {

const Bytes kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};

void QueryAndAnswerThroughThePacketFilter(benchmark::State& state) {
    DNSQuery queries;
    DNSCacheService cache;
    FilterPacketProvider provider(nullptr, queries, cache);
    provider.startFilter(nullptr);
    std::vector<std::pair<Bytes, Bytes>> frames;
    for (std::uint16_t id = 0; id < 256; ++id) {
        std::string name = "host" + std::to_string(id) + ".cdn.example.org";
        frames.emplace_back(ipv4Frame(40000, 53, dnsMessage(id, false, name)),
                            ipv4Frame(53, 40000,
                                      dnsMessage(id, true, name,
                                                 {aRecord(203, 0, 113, static_cast<std::uint8_t>(id)),
                                                  aRecord(198, 51, 100, 7), aaaaRecord(kV6)})));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& [q, r] = frames[i++ & 255];
        provider.handlePacket(platform::InterfaceType::wiredEthernet, q);
        provider.handlePacket(platform::InterfaceType::wiredEthernet, r);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 2, benchmark::Counter::kIsRate);
}
BENCHMARK(QueryAndAnswerThroughThePacketFilter);

void ParseResponseOnly(benchmark::State& state) {
    Bytes frame = ipv4Frame(53, 40000,
                            dnsMessage(0x1a2b, true, "www.example.org",
                                       {aRecord(203, 0, 113, 1), aRecord(203, 0, 113, 2), aaaaRecord(kV6)}));
    auto pending = std::make_shared<const PendingQueries>(PendingQueries{{"1A2B", "www.example.org"}});
    for (auto _ : state)
        benchmark::DoNotOptimize(DNSParsingHelpers::parseResponse(frame, 42, pending));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(ParseResponseOnly);

void NameCacheLookupFullCache(benchmark::State& state) {
    DNSCacheService cache;
    for (int i = 0; i < 1000; ++i)
        cache.store("h" + std::to_string(i), {"198.51.100." + std::to_string(i % 250)});
    for (auto _ : state)
        benchmark::DoNotOptimize(cache.lookup("203.0.113.99")); // a miss: one probe of the hash by address
}
BENCHMARK(NameCacheLookupFullCache);

void DrainWithNothingWaiting(benchmark::State& state) {
    if (auto why = networkNamespaceUnavailable()) {
        state.SkipWithError(why->c_str());
        return;
    }
    Netns netns("tw-drain");
    EnterNetns inside(netns.name());
    if (!netns.ok() || !inside.ok()) {
        state.SkipWithError("no namespace of its own");
        return;
    }
    platform::FrameCapture capture;
    if (auto error = capture.start([](std::span<const std::uint8_t>, platform::InterfaceType) {})) {
        state.SkipWithError(error->c_str());
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(capture.drain());
    capture.stop();
}
BENCHMARK(DrainWithNothingWaiting);

} // namespace

int main(int argc, char** argv) {
    // Per-frame lines are debug level and go to stderr here; keep them out of the measurement.
    tw::oslog::forceStderr(true);
    if (!freopen("/dev/null", "w", stderr)) std::perror("freopen");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
