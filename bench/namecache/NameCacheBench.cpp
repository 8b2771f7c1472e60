// The name cache at a busy desktop's size: 100,000 addresses learnt from answers of two addresses each (an
// IPv4 and an IPv6 one, as a browser's A and AAAA questions give), under names of typical length. Reports
// the bytes each address costs (what the allocator handed out for it, and the cache's own count), the
// process's resident memory with the cache full, and the time of one lookup (a flow's name) in an empty
// and in a full cache, hits and misses in random order so that they miss the processor caches as flows do,
// and of one store into a full cache (an answer that pushes the least recently used address out).

#include "com_tarnwick_macos_agent_filter/filter/DNSCacheService.h"
#include "platform/oslog/OSLog.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tw {
namespace {

constexpr std::size_t kAddresses = DNSCacheService::maxCacheSize;

std::string ipv4(std::size_t i) {
    return "100." + std::to_string(64 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

std::string ipv6(std::size_t i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "2001:0db8:0000:%04zx:0000:0000:0000:%04zx", i / 65536, i % 65536);
    return buf;
}

/// A name of 20 to 30 characters, as trackers' and CDNs' names run.
std::string nameOf(std::size_t i) {
    return "edge-" + std::to_string(i) + ".cdn" + std::to_string(i % 97) + ".example.net";
}

/// Fills the cache with kAddresses addresses, two per answer.
void fill(DNSCacheService& cache, std::size_t offset = 0) {
    for (std::size_t i = 0; i < kAddresses / 2; ++i) {
        cache.store(nameOf(offset + i), {ipv4(offset + i), ipv6(offset + i)});
    }
}

std::size_t heapBytes() {
    return mallinfo2().uordblks;
}

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::vector<std::string> probes(bool hits) {
    std::mt19937_64 rng(5);
    std::vector<std::string> p;
    for (int i = 0; i < 1 << 16; ++i) {
        const std::size_t n = rng() % (kAddresses / 2);
        p.push_back(hits ? (i % 2 ? ipv4(n) : ipv6(n))
                         : "198.51." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256));
    }
    return p;
}

void BM_NameCacheMemoryWhenFull(benchmark::State& state) {
    for (auto _ : state) {
        malloc_trim(0);
        const std::size_t heapBefore = heapBytes();
        const std::size_t residentBefore = residentBytes();
        DNSCacheService cache;
        fill(cache);
        // Full and then some: what stays is bounded by the capacity, not by how much was stored.
        fill(cache, kAddresses);
        const std::size_t heap = heapBytes() - heapBefore;
        state.counters["addresses"] = static_cast<double>(cache.count());
        state.counters["heap_bytes_per_address"] = static_cast<double>(heap) / static_cast<double>(cache.count());
        state.counters["own_count_bytes_per_address"] =
            static_cast<double>(cache.memoryBytes()) / static_cast<double>(cache.count());
        state.counters["resident_MB_full"] = static_cast<double>(residentBytes()) / 1e6;
        state.counters["resident_MB_added"] = static_cast<double>(residentBytes() - residentBefore) / 1e6;
    }
}
BENCHMARK(BM_NameCacheMemoryWhenFull)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NameCacheLookupEmpty(benchmark::State& state) {
    DNSCacheService cache;
    const std::vector<std::string> p = probes(true);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.names(p[i]));
        i = (i + 1) & (p.size() - 1);
    }
}
BENCHMARK(BM_NameCacheLookupEmpty);

void BM_NameCacheLookupFull(benchmark::State& state) {
    static DNSCacheService cache;
    if (cache.count() == 0) {
        fill(cache);
    }
    const std::vector<std::string> p = probes(state.range(0) == 1);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.names(p[i]));
        i = (i + 1) & (p.size() - 1);
    }
    state.SetLabel(state.range(0) == 1 ? "hits" : "misses");
}
BENCHMARK(BM_NameCacheLookupFull)->Arg(1)->Arg(0);

void BM_NameCacheStoreIntoFull(benchmark::State& state) {
    DNSCacheService cache;
    fill(cache);
    std::size_t i = kAddresses;
    for (auto _ : state) {
        cache.store(nameOf(i), {ipv4(i % (1 << 22)), ipv6(i)});
        ++i;
    }
    state.counters["addresses"] = static_cast<double>(cache.count());
}
BENCHMARK(BM_NameCacheStoreIntoFull);

} // namespace
} // namespace tw

int main(int argc, char** argv) {
    // Each store writes a debug line where debug lines are on; the daemon's are off unless asked for.
    tw::oslog::setMinimumLevel(tw::oslog::Level::info);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
