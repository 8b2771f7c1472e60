// Loading a rules file into the decision engine's tables, the way the extension does at start and on every
// refresh (read, decipher, gunzip, parse, add to the tables): filters files of 10^4, 10^5 and 10^6 hosts
// and a blocks file of 10^5 networks, into empty tables ("fresh") and into tables that already hold the same
// file ("reload", the four-hourly case).
//
// While each load runs, two threads look flows up in the tables as the traffic decision does (a host name
// in the host lists, an address in the address tables) and time every lookup. A lookup during which the
// scheduler took the thread off its processor for another program (an involuntary context switch) waited
// for the machine, not for the load; the counters keep the two apart:
//   load_s          wall time of the load
//   peak_MiB        the process's peak resident memory during the load, above what it held before
//   tables_MiB      what the tables hold afterwards
//   wait_max_us     the longest lookup that was not preempted (worst of the runs): what the load costs a flow
//   wait_p999_us    the 99.9th percentile of those lookups (worst of the runs)
//   over_1ms        lookups not preempted that took longer than 1 ms, per load
//   blocked         lookups that slept (a voluntary switch: a lock or the memory map), per load
//   preempted_max_us the longest lookup of all, preemption included (machine noise)
//   lookups         lookups made while one load ran
// The Baseline runs put the readers on a second engine that holds the same rules and is not being loaded:
// their waits are what the machine and the process (allocator, memory map) cost, the load's tables aside.
//
//   build/release/bench/rulesload/rules_load_bench [--benchmark_filter=...]

#include "com_tarnwick_macos_agent_filter/filter/FilterEngine.h"
#include "com_tarnwick_macos_agent_filter/services/Decrypt.h"
#include "com_tarnwick_macos_agent_filter/services/RC4Stream.h"
#include "com_tarnwick_macos_agent_filter/services/RulesService.h"
#include "platform/oslog/OSLog.h"
#include "shared/Gzip.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kSecret = "benchkey";
const char* const kGroups[] = {"advertising", "profiling", "malware", "cryptomining",
                               "facebook",    "newsfake",  "botnet",  "tiktok"};
const char* const kDomains[] = {"example.com", "example.net", "test"};

std::string hostName(std::size_t i) {
    std::size_t k = i * 2654435761u % 1000003;
    return "h" + std::to_string(k) + "-" + std::to_string(i) + ".t" + std::to_string(k % 251) + "." + kDomains[k % 3];
}

// Groups of ten options of up to 1000 hosts: one option in ten is a wildcard one ("*." patterns), and one
// host in 17 is a dotted suffix.
std::string filtersXml(std::size_t hosts) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<filters>\n";
    std::size_t made = 0;
    for (std::size_t g = 0; made < hosts; ++g) {
        xml += "  <group id=\"" + std::string(kGroups[g % 8]) + "\">\n";
        for (int o = 0; o < 10 && made < hosts; ++o) {
            bool wildcard = o == 9;
            xml += "    <option id=\"o" + std::to_string(g) + "-" + std::to_string(o) +
                   "\" default=\"true\" wildcard=\"" + (wildcard ? "true" : "false") + "\">\n";
            for (int h = 0; h < 1000 && made < hosts; ++h, ++made) {
                std::string prefix = made % 17 == 0 ? "." : wildcard ? "*." : "";
                xml += "      <host name=\"" + prefix + hostName(made) + "\"/>\n";
            }
            xml += "    </option>\n";
        }
        xml += "  </group>\n";
    }
    return xml + "</filters>\n";
}

std::string networkOf(std::size_t i) {
    if (i % 20 == 19) { // IPv6 networks
        char buf[64];
        std::snprintf(buf, sizeof buf, "2001:db8:%zx:%zx::/64", (i >> 16) & 0xffff, i & 0xffff);
        return buf;
    }
    unsigned a = 1 + static_cast<unsigned>(i % 222), b = static_cast<unsigned>((i / 222) % 256),
             c = static_cast<unsigned>((i / 222 / 256) % 256);
    const char* prefix = i % 7 == 0 ? "/32" : i % 11 == 0 ? "/16" : "/24";
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + (i % 7 == 0 ? ".9" : ".0") + prefix;
}

std::string blocksXml(std::size_t networks) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<blocks>\n";
    for (std::size_t i = 0; i < networks;) {
        xml += "  <group id=\"" + std::string(i % 2 ? "botnet" : "drop") + "\">\n";
        for (int n = 0; n < 1000 && i < networks; ++n, ++i)
            xml += "    <ip>" + networkOf(i) + "</ip>\n";
        xml += "  </group>\n";
    }
    return xml + "</blocks>\n";
}

std::filesystem::path benchDir() {
    static std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tw-rules-load-XXXXXX").string();
        return std::filesystem::path(::mkdtemp(pattern.data()));
    }();
    return dir;
}

struct RulesFile {
    std::filesystem::path path;
    double sizeMiB = 0;
};

const RulesFile& packedFile(const std::string& name, std::size_t count) {
    static std::map<std::string, RulesFile> files;
    std::string id = name + std::to_string(count);
    if (auto it = files.find(id); it != files.end()) return it->second;
    bool blocks = name == tw::RulesService::blocksRulesFileName;
    std::string xml = blocks ? blocksXml(count) : filtersXml(count);
    auto sealed = *tw::gzipped(tw::bytesOf(xml));
    tw::RC4Stream::cipherInPlace(tw::RC4Stream::keyInit(tw::bytesOf(tw::Decrypt::rulesKey(kSecret))), sealed);
    auto dir = benchDir() / id;
    std::filesystem::create_directories(dir);
    RulesFile file{dir / name, static_cast<double>(sealed.size()) / (1 << 20)};
    std::ofstream(file.path, std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
    return files.emplace(id, file).first->second;
}

long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return 0;
}

// Starts a new peak for VmHWM (Linux 4.0 and later).
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct QuietGeo : tw::GeoLookup {
    tw::GeoLookupResult lookup(const std::string&) override {
        tw::GeoLookupResult r;
        r.blockedClass = std::make_shared<tw::BlockedClass>();
        return r;
    }
};
struct QuietNotifier : tw::EventNotifier {
    void notifyEvent(tw::ThreatType, std::int64_t, const std::string&, const std::optional<std::string>&,
                     const std::string&, std::int64_t, const std::optional<tw::GeoClass>&) override {}
};

void BM_Load(benchmark::State& state, const char* fileName, bool reload, bool idleReaders = false) {
    tw::oslog::forceStderr(true);
    const auto count = static_cast<std::size_t>(state.range(0));
    const RulesFile& file = packedFile(fileName, count);

    // Flows to look up: hosts that are listed, hosts under listed suffixes, hosts that are not; addresses
    // inside listed networks and outside them.
    std::vector<std::string> hosts, addresses;
    for (std::size_t i = 0; i < 4096; ++i) {
        hosts.push_back(hostName((i * 7919) % count));
        hosts.push_back("www.unlisted-" + std::to_string(i) + ".example.org");
        addresses.push_back("10." + std::to_string(i % 256) + ".1.1");
        addresses.push_back(std::to_string(1 + i % 222) + "." + std::to_string(i % 256) + ".0.9");
    }

    double loadSeconds = 0, peakMiB = 0, tablesMiB = 0, waitMax = 0, waitP999 = 0, lookups = 0, worst = 0, blocked = 0,
           over1ms = 0;
    for (auto _ : state) {
        QuietGeo geo;
        QuietNotifier notifier;
        tw::FilterEngine engine(geo, notifier, [] { return std::make_shared<const tw::AgentDefaultsSnapshot>(); });
        // The baseline's readers look up in a second engine that holds the same file and is not being loaded.
        tw::FilterEngine idle(geo, notifier, [] { return std::make_shared<const tw::AgentDefaultsSnapshot>(); });
        tw::RulesService::Parts parts;
        parts.rulesSecret = kSecret;
        parts.filtersDirectory = file.path.parent_path();
        parts.sharedGroup.clear();
        tw::RulesService rules(engine, parts);
        if (reload && !rules.loadRulesFile(file.path)) state.SkipWithError("load failed");
        if (idleReaders) {
            tw::RulesService idleRules(idle, parts);
            if (!idleRules.loadRulesFile(file.path)) state.SkipWithError("load failed");
        }

        std::atomic<bool> loading{true};
        struct Waits {
            std::vector<double> samples; // lookups not taken off the processor by another program
            double worst = 0;            // any lookup
            std::size_t blocked = 0, count = 0;
        };
        std::vector<Waits> waits(2);
        std::vector<std::thread> readers;
        for (int t = 0; t < 2; ++t) {
            readers.emplace_back([&, t] {
                std::size_t i = static_cast<std::size_t>(t) * 101;
                auto& mine = waits[static_cast<std::size_t>(t)];
                mine.samples.reserve(1 << 22);
                rusage before{}, after{};
                while (loading.load(std::memory_order_relaxed)) {
                    getrusage(RUSAGE_THREAD, &before);
                    auto start = std::chrono::steady_clock::now();
                    auto& e = idleReaders ? idle : engine;
                    auto type = e.filterRules().lookup(hosts[i % hosts.size()]);
                    auto blocked = e.blockedCheck().lookupAddress(addresses[i % addresses.size()]);
                    auto took =
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
                    getrusage(RUSAGE_THREAD, &after);
                    benchmark::DoNotOptimize(type);
                    benchmark::DoNotOptimize(blocked);
                    bool slept = after.ru_nvcsw != before.ru_nvcsw;
                    bool preempted = after.ru_nivcsw != before.ru_nivcsw;
                    mine.worst = std::max(mine.worst, took);
                    mine.blocked += slept;
                    if (slept || !preempted) mine.samples.push_back(took);
                    ++mine.count;
                    ++i;
                }
            });
        }

        // Memory freed by earlier runs goes back to the system first, so that the peak counts this load's own.
        malloc_trim(0);
        long before = statusKiB("VmRSS:");
        resetPeak();
        auto start = std::chrono::steady_clock::now();
        bool ok = rules.loadRulesFile(file.path);
        auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        long peak = statusKiB("VmHWM:");
        loading = false;
        for (auto& r : readers)
            r.join();
        if (!ok) state.SkipWithError("load failed");

        std::vector<double> all;
        double count = 0;
        for (auto& w : waits) {
            all.insert(all.end(), w.samples.begin(), w.samples.end());
            worst = std::max(worst, w.worst);
            blocked += static_cast<double>(w.blocked) / static_cast<double>(state.max_iterations);
            for (double x : w.samples)
                over1ms += x > 1000.0 ? 1.0 / static_cast<double>(state.max_iterations) : 0.0;
            count += static_cast<double>(w.count);
        }
        std::sort(all.begin(), all.end());
        // The mean load time; the worst peak and waits of all runs.
        loadSeconds += took / static_cast<double>(state.max_iterations);
        peakMiB = std::max(peakMiB, static_cast<double>(peak - before) / 1024.0);
        waitMax = std::max(waitMax, all.empty() ? 0 : all.back());
        waitP999 = std::max(waitP999, all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 999 / 1000)]);
        lookups += count / static_cast<double>(state.max_iterations);
        auto f = engine.filterRules().footprint();
        auto b = engine.blockedCheck().footprint();
        tablesMiB = static_cast<double>(f.filterListBytes + f.filterWildBytes + f.filterCardBytes + b.subnet4Bytes +
                                        b.octetBytes + b.subnet6Bytes) /
                    (1 << 20);
        state.SetIterationTime(took);
    }
    state.counters["load_s"] = loadSeconds;
    state.counters["peak_MiB"] = peakMiB;
    state.counters["tables_MiB"] = tablesMiB;
    state.counters["file_MiB"] = file.sizeMiB;
    state.counters["wait_max_us"] = waitMax;
    state.counters["wait_p999_us"] = waitP999;
    state.counters["blocked"] = blocked;
    state.counters["over_1ms"] = over1ms;
    state.counters["preempted_max_us"] = worst;
    state.counters["lookups"] = lookups;
}

void FiltersFresh(benchmark::State& s) {
    BM_Load(s, tw::RulesService::filtersRulesFileName, false);
}
void FiltersReload(benchmark::State& s) {
    BM_Load(s, tw::RulesService::filtersRulesFileName, true);
}
// The same loads with the readers on an engine of their own: what the machine and the process cost a lookup
// while a load runs, without the tables being loaded under it.
void FiltersFreshBaseline(benchmark::State& s) {
    BM_Load(s, tw::RulesService::filtersRulesFileName, false, true);
}
void FiltersReloadBaseline(benchmark::State& s) {
    BM_Load(s, tw::RulesService::filtersRulesFileName, true, true);
}
void BlocksFresh(benchmark::State& s) {
    BM_Load(s, tw::RulesService::blocksRulesFileName, false);
}
void BlocksReload(benchmark::State& s) {
    BM_Load(s, tw::RulesService::blocksRulesFileName, true);
}

/// What the process keeps resident after loading a filters file, and after loading it again, against what
/// the tables hold: resident_MiB and reload_MiB are the growth of the resident set over what the process held
/// before the first load, with nothing trimmed by the benchmark itself.
void FiltersResident(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const RulesFile& file = packedFile(tw::RulesService::filtersRulesFileName, count);
    double residentMiB = 0, reloadMiB = 0, tablesMiB = 0, reloadTablesMiB = 0;
    for (auto _ : state) {
        QuietGeo geo;
        QuietNotifier notifier;
        tw::FilterEngine engine(geo, notifier, [] { return std::make_shared<const tw::AgentDefaultsSnapshot>(); });
        tw::RulesService::Parts parts;
        parts.rulesSecret = kSecret;
        parts.filtersDirectory = file.path.parent_path();
        parts.sharedGroup.clear();
        tw::RulesService rules(engine, parts);
        malloc_trim(0); // what earlier runs left
        long before = statusKiB("VmRSS:");
        auto start = std::chrono::steady_clock::now();
        if (!rules.loadRulesFile(file.path)) state.SkipWithError("load failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        long afterLoad = statusKiB("VmRSS:");
        auto tables = [&engine] {
            const auto f = engine.filterRules().footprint();
            return static_cast<double>(f.filterListBytes + f.filterWildBytes + f.filterCardBytes) / (1 << 20);
        };
        tablesMiB = tables();
        if (!rules.loadRulesFile(file.path)) state.SkipWithError("reload failed");
        long afterReload = statusKiB("VmRSS:");
        reloadTablesMiB = tables();
        residentMiB = std::max(residentMiB, static_cast<double>(afterLoad - before) / 1024.0);
        reloadMiB = std::max(reloadMiB, static_cast<double>(afterReload - before) / 1024.0);
    }
    state.counters["tables_MiB"] = tablesMiB;
    state.counters["resident_MiB"] = residentMiB;
    state.counters["reload_MiB"] = reloadMiB;
    state.counters["resident_per_table"] = tablesMiB > 0 ? residentMiB / tablesMiB : 0;
    state.counters["reload_per_table"] = tablesMiB > 0 ? reloadMiB / tablesMiB : 0;
    // The same file loaded again must leave the tables, and what the process holds, as the first load did.
    state.counters["reload_tables_MiB"] = reloadTablesMiB;
    state.counters["reload_per_load"] = residentMiB > 0 ? reloadMiB / residentMiB : 0;
}

} // namespace

BENCHMARK(FiltersResident)->Arg(1000000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(FiltersFresh)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(FiltersReload)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(FiltersFreshBaseline)->Arg(1000000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(FiltersReloadBaseline)->Arg(1000000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BlocksFresh)->Arg(100000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BlocksReload)->Arg(100000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    tw::oslog::forceStderr(true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(benchDir(), ec);
    return 0;
}
