// The per-flow decision at the scale of real rules files: 1,000,000 exact hosts, 100,000 suffixes, 5,000
// wildcard patterns, 100,000 IPv4 networks (20,000 of them under one first octet) and 10,000 IPv6
// networks, against 10,000 distinct flows. Reports, besides Google Benchmark's mean, the p50 and p99 of
// single decisions (each timed on its own), the memory of the loaded tables per entry, the cost of one
// host-table lookup and of the pathological wildcard pattern.
//
// The process lookup is not part of these figures: flows come with their process already known, as the
// provider hands them over.

#include "com_tarnwick_macos_agent_filter/filter/BlockAllowBase.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterEngine.h"
#include "com_tarnwick_macos_agent_filter/filter/HostTable.h"
#include "com_tarnwick_macos_agent_filter/filter/WildcardMatching.h"
#include "shared/IPHelper.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tw {
namespace {

constexpr std::size_t kExactHosts = 1'000'000;
constexpr std::size_t kSuffixes = 100'000;
constexpr std::size_t kPatterns = 5'000;
constexpr std::size_t kIPv4Networks = 100'000;
constexpr std::size_t kIPv4UnderOneOctet = 20'000;
constexpr std::size_t kIPv6Networks = 10'000;
constexpr std::size_t kFlows = 10'000;

/// A geo-IP answer that is always known and never blocked (the real service needs HTTPS; this is the
/// cheapest honest stand-in: an in-memory answer, as the real one gives for cached addresses).
class KnownGeo : public GeoLookup {
public:
    GeoLookupResult lookup(const std::string& address) override {
        GeoLookupResult r;
        r.blockedClass = std::make_shared<BlockedClass>();
        r.blockedClass->ipAddress = address;
        return r;
    }
};

class CountingNotifier : public EventNotifier {
public:
    std::size_t count = 0;
    void notifyEvent(ThreatType, std::int64_t, const std::string&, const std::optional<std::string>&,
                     const std::string&, std::int64_t, const std::optional<GeoClass>&) override {
        ++count;
    }
};

std::string base36(std::uint64_t v) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    do {
        out.push_back(digits[v % 36]);
        v /= 36;
    } while (v);
    return out;
}

const char* kWords[] = {"ads", "track", "metrics", "cdn", "pixel", "stat", "beacon", "tag", "sync", "log"};
const char* kTlds[] = {"com", "net", "org", "io", "example"};

/// Joins the pieces (appending, which keeps GCC 12's -Wrestrict false alarm on chained "+" quiet).
std::string join(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (std::string_view p : pieces) {
        out.append(p);
    }
    return out;
}

std::string exactHost(std::uint64_t i) {
    return join({kWords[i % 10], "-", base36(i * 2654435761u % 60466176), ".", kWords[(i / 10) % 10], base36(i % 1297),
                 ".", kTlds[i % 5]});
}

std::string suffixDomain(std::uint64_t i) {
    return join({kWords[(i + 3) % 10], base36(i), "-net.", kTlds[(i / 7) % 5]});
}

struct World {
    std::unique_ptr<KnownGeo> geo = std::make_unique<KnownGeo>();
    std::unique_ptr<CountingNotifier> notifier = std::make_unique<CountingNotifier>();
    std::shared_ptr<const AgentDefaultsSnapshot> settings;
    std::unique_ptr<FilterEngine> engine;
    struct Flow {
        platform::FilterSocketFlow flow;
        std::optional<std::string> domain;
        ProcessDetails process;
    };
    std::vector<Flow> flows;
    std::size_t hostTextBytes = 0;

    World() {
        auto s = std::make_shared<AgentDefaultsSnapshot>();
        for (int i = 0; i < 50; ++i) {
            const std::string n = std::to_string(i);
            s->domainWhiteList.push_back(join({"allowed", n, ".example"}));
            s->wildcardDomainWhiteList.push_back(join({"trusted", n, ".example"}));
            s->domainBlackList.push_back(join({"denied", n, ".example"}));
            s->wildcardDomainBlackList.push_back(join({"evil", n, ".example"}));
            s->processBlackList.push_back(join({"BadTool", n}));
        }
        settings = s;
        engine = std::make_unique<FilterEngine>(*geo, *notifier, [this] { return settings; });

        std::mt19937_64 rng(42);
        FilterRulesBatch batch;
        batch.filterList.reserve(kExactHosts);
        for (std::size_t i = 0; i < kExactHosts; ++i) {
            batch.filterList.emplace_back(exactHost(i), static_cast<ThreatType>(2 + i % 20));
            hostTextBytes += batch.filterList.back().first.size();
        }
        for (std::size_t i = 0; i < kSuffixes; ++i) {
            batch.filterWild.emplace_back(join({".", suffixDomain(i)}), static_cast<ThreatType>(2 + i % 20));
        }
        for (std::size_t i = 0; i < kPatterns; ++i) {
            std::string p;
            switch (i % 4) {
            case 0:
                p = join({"*.", kWords[i % 10], base36(i), "-wild.*"});
                break;
            case 1:
                p = join({kWords[i % 10], base36(i), "?.example.*"});
                break;
            case 2:
                p = join({"*-", base36(i * 7919), "-metrics*.", kTlds[i % 5]});
                break;
            default:
                p = join({"cdn*", base36(i), "*.s?rv.net"});
                break;
            }
            batch.filterCard.emplace_back(p, static_cast<ThreatType>(2 + i % 20));
        }
        // A few patterns without a four-character piece: every lookup tests them.
        for (const char* p : {"*ad?x*", "a?b*c", "*zz*q", "x*y*z", "??q*", "*w?w*k"}) {
            batch.filterCard.emplace_back(p, ThreatType::Advertising);
        }
        engine->filterRules().addRules(batch);

        std::vector<std::pair<std::string, ThreatType>> addresses;
        char buf[64];
        for (std::size_t i = 0; i < kIPv4Networks; ++i) {
            const unsigned first = i < kIPv4UnderOneOctet ? 100 : 1 + static_cast<unsigned>(rng() % 223);
            const unsigned prefix = 16 + static_cast<unsigned>(rng() % 17);
            std::snprintf(buf, sizeof buf, "%u.%u.%u.%u/%u", first, static_cast<unsigned>(rng() % 256),
                          static_cast<unsigned>(rng() % 256), static_cast<unsigned>(rng() % 256), prefix);
            addresses.emplace_back(buf, static_cast<ThreatType>(2 + i % 20));
        }
        for (std::size_t i = 0; i < kIPv6Networks; ++i) {
            std::snprintf(buf, sizeof buf, "2001:db8:%x:%x::/%u", static_cast<unsigned>(rng() % 65536),
                          static_cast<unsigned>(rng() % 65536), 48 + static_cast<unsigned>(rng() % 17));
            addresses.emplace_back(buf, static_cast<ThreatType>(2 + i % 20));
        }
        engine->blockedCheck().addIPEntries(addresses);

        // Flows: a third to listed hosts, a fifth under listed suffixes, a tenth without a host name, the
        // rest to unlisted hosts; a fifth over IPv6; a fifth of the IPv4 ones under the crowded octet.
        for (std::size_t i = 0; i < kFlows; ++i) {
            Flow f;
            const unsigned kind = static_cast<unsigned>(rng() % 10);
            if (kind < 3) {
                f.domain = exactHost(rng() % kExactHosts);
            } else if (kind < 5) {
                f.domain = join({"www2.", suffixDomain(rng() % kSuffixes)});
            } else if (kind < 9) {
                f.domain = join({"unlisted-", base36(rng()), ".example.org"});
            }
            if (rng() % 5 == 0) {
                std::snprintf(buf, sizeof buf, "2001:db8:%x:%x::%x", static_cast<unsigned>(rng() % 65536),
                              static_cast<unsigned>(rng() % 65536), static_cast<unsigned>(rng() % 65536));
            } else {
                const unsigned first = rng() % 5 == 0 ? 100 : 1 + static_cast<unsigned>(rng() % 223);
                std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", first == 10 ? 11 : first,
                              static_cast<unsigned>(rng() % 256), static_cast<unsigned>(rng() % 256),
                              static_cast<unsigned>(rng() % 256));
            }
            f.flow.remoteEndpoint = platform::HostEndpoint{buf, "443"};
            f.flow.localEndpoint = platform::HostEndpoint{"192.168.1.2", "50000"};
            f.process = ProcessDetails{1234, std::string("firefox-esr")};
            flows.push_back(std::move(f));
        }
    }
};

World& world() {
    static World w;
    return w;
}

/// Each iteration decides one flow with empty verdict caches (the caches are emptied, untimed, after
/// every pass over the 10,000 flows): the cost of a full decision, not of a cache hit.
void BM_EvaluateFullDecision(benchmark::State& state) {
    World& w = world();
    std::vector<double> samples;
    samples.reserve(1 << 20);
    std::size_t i = 0;
    w.engine->clearVerdictCaches();
    for (auto _ : state) {
        const World::Flow& f = w.flows[i];
        const auto start = std::chrono::steady_clock::now();
        TrafficResult r = w.engine->trafficFilter().evaluate(f.flow, f.domain, f.process);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(r);
        samples.push_back(std::chrono::duration<double, std::nano>(end - start).count());
        if (++i == w.flows.size()) {
            i = 0;
            state.PauseTiming();
            w.engine->clearVerdictCaches();
            state.ResumeTiming();
        }
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ns"] = samples[samples.size() / 2];
    state.counters["p90_ns"] = samples[samples.size() * 90 / 100];
    state.counters["p99_ns"] = samples[samples.size() * 99 / 100];
    state.counters["p999_ns"] = samples[samples.size() * 999 / 1000];
}
BENCHMARK(BM_EvaluateFullDecision)->Iterations(200'000);

/// The same flows with warm caches: what repeated flows to the same destinations cost.
void BM_EvaluateWarmCaches(benchmark::State& state) {
    World& w = world();
    std::vector<double> samples;
    samples.reserve(1 << 20);
    std::size_t i = 0;
    for (const auto& f : w.flows) {
        w.engine->trafficFilter().evaluate(f.flow, f.domain, f.process);
    }
    for (auto _ : state) {
        const World::Flow& f = w.flows[i];
        const auto start = std::chrono::steady_clock::now();
        TrafficResult r = w.engine->trafficFilter().evaluate(f.flow, f.domain, f.process);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(r);
        samples.push_back(std::chrono::duration<double, std::nano>(end - start).count());
        i = (i + 1) % w.flows.size();
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ns"] = samples[samples.size() / 2];
    state.counters["p99_ns"] = samples[samples.size() * 99 / 100];
}
BENCHMARK(BM_EvaluateWarmCaches)->Iterations(200'000);

/// Memory of the loaded tables, per entry (the text of each host included).
void BM_TableMemory(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.engine->filterRules().footprint());
    }
    const auto rules = w.engine->filterRules().footprint();
    const auto addresses = w.engine->blockedCheck().footprint();
    state.counters["exact_bytes_per_entry"] =
        static_cast<double>(rules.filterListBytes) / static_cast<double>(rules.filterListEntries);
    state.counters["exact_text_bytes_per_entry"] =
        static_cast<double>(w.hostTextBytes) / static_cast<double>(rules.filterListEntries);
    state.counters["suffix_bytes_per_entry"] =
        static_cast<double>(rules.filterWildBytes) / static_cast<double>(rules.filterWildEntries);
    state.counters["pattern_bytes_per_entry"] =
        static_cast<double>(rules.filterCardBytes) / static_cast<double>(rules.filterCardEntries);
    state.counters["ipv4_bytes_per_entry"] = static_cast<double>(addresses.subnet4Bytes + addresses.octetBytes) /
                                             static_cast<double>(addresses.octetEntries);
    state.counters["ipv6_bytes_per_entry"] =
        static_cast<double>(addresses.subnet6Bytes) / static_cast<double>(addresses.subnet6Entries);
    state.counters["all_tables_MB"] =
        static_cast<double>(rules.filterListBytes + rules.filterWildBytes + rules.filterCardBytes +
                            addresses.subnet4Bytes + addresses.octetBytes + addresses.subnet6Bytes) /
        1e6;
}
BENCHMARK(BM_TableMemory)->Iterations(1);

/// One probe of the million-host table, alternating listed and unlisted names, in random order so that
/// the probes miss the processor caches as real flows do.
void BM_HostTableLookup(benchmark::State& state) {
    static HostTable table = [] {
        HostTable t;
        t.reserve(kExactHosts, kExactHosts * 32);
        for (std::size_t i = 0; i < kExactHosts; ++i) {
            t.insert(exactHost(i), ThreatType::Advertising);
        }
        return t;
    }();
    static const std::vector<std::string> probes = [] {
        std::mt19937_64 rng(9);
        std::vector<std::string> p;
        for (int i = 0; i < 1 << 16; ++i) {
            p.push_back(i % 2 ? exactHost(rng() % kExactHosts) : join({"unlisted-", base36(rng()), ".example.org"}));
        }
        return p;
    }();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.find(probes[i]));
        i = (i + 1) & (probes.size() - 1);
    }
}
BENCHMARK(BM_HostTableLookup);

/// One address against the blocks file's address tables: 100,000 IPv4 networks of /8 to /32 (20,000 of them
/// under one first octet) and 64 wide ones of /1 to /7, probed with random addresses, a fifth of them in the
/// crowded octet; half the probes lie in a listed network. The cost the wide networks must not raise.
void BM_AddressTableLookup(benchmark::State& state) {
    static BlockAllowBase tables;
    static const std::vector<std::string> probes = [] {
        std::mt19937_64 rng(21);
        std::vector<std::pair<std::string, ThreatType>> entries;
        std::vector<std::uint32_t> listed;
        char buf[64];
        auto dotted = [&](std::uint32_t v) {
            std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
            return std::string(buf);
        };
        for (std::size_t i = 0; i < kIPv4Networks; ++i) {
            const std::uint32_t first = i < kIPv4UnderOneOctet ? 100 : 1 + static_cast<std::uint32_t>(rng() % 223);
            const auto value = first << 24 | static_cast<std::uint32_t>(rng() & 0xFFFFFF);
            const int prefix = 8 + static_cast<int>(rng() % 25);
            entries.emplace_back(dotted(value) + "/" + std::to_string(prefix), static_cast<ThreatType>(2 + i % 20));
            listed.push_back(value);
        }
        for (int i = 0; i < 64; ++i) {
            const int prefix = 1 + i % 7;
            entries.emplace_back(dotted(static_cast<std::uint32_t>(rng())) + "/" + std::to_string(prefix),
                                 ThreatType::BotNet);
        }
        tables.addIPEntries(entries);
        std::vector<std::string> p;
        for (int i = 0; i < 1 << 16; ++i) {
            std::uint32_t v = static_cast<std::uint32_t>(rng());
            if (i % 2 == 0) {
                v = listed[rng() % listed.size()];
            } else if (i % 5 == 1) {
                v = 100u << 24 | (v & 0xFFFFFF);
            }
            p.push_back(dotted(v));
        }
        return p;
    }();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tables.lookupAddress(probes[i]));
        i = (i + 1) & (probes.size() - 1);
    }
    state.counters["ipv4_bytes_per_entry"] =
        static_cast<double>(tables.footprint().octetBytes + tables.footprint().subnet4Bytes) /
        static_cast<double>(kIPv4Networks + 64);
}
BENCHMARK(BM_AddressTableLookup);

/// An address against a deny list of range(0) network entries of every length from /8 to /32 (and as many
/// host names), as the flow path asks it: indexed by length, one hash lookup per length in use.
void BM_UserListNetworkLookup(benchmark::State& state) {
    std::mt19937_64 rng(11);
    auto snapshot = std::make_shared<AgentDefaultsSnapshot>();
    for (int64_t i = 0; i < state.range(0); ++i) {
        const auto value = static_cast<std::uint32_t>(rng());
        const int length = 8 + static_cast<int>(i % 25);
        snapshot->domainBlackList.push_back(std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) +
                                            "." + std::to_string((value >> 8) & 255) + "." +
                                            std::to_string(value & 255) + "/" + std::to_string(length));
        snapshot->domainBlackList.push_back(join({"denied", base36(i), ".example"}));
    }
    snapshot->domainBlackList = IPHelper::normalizeEntries(snapshot->domainBlackList);
    const UserLists lists(snapshot);
    std::vector<std::string> probes;
    for (int i = 0; i < 1 << 12; ++i) {
        const auto value = static_cast<std::uint32_t>(rng());
        probes.push_back(std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
                         std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lists.denyListHoldsAddress(probes[i]));
        i = (i + 1) & (probes.size() - 1);
    }
}
BENCHMARK(BM_UserListNetworkLookup)->Arg(0)->Arg(100)->Arg(10'000);

/// The same for an IPv6 address against range(0) IPv6 network entries of every fourth length from /16 to
/// /128 (and as many host names); half the probes lie (mostly) inside a listed network, half are random.
void BM_UserListIPv6NetworkLookup(benchmark::State& state) {
    std::mt19937_64 rng(12);
    auto randomBytes = [&] {
        std::array<unsigned char, 16> bytes{};
        for (unsigned char& b : bytes) {
            b = static_cast<unsigned char>(rng());
        }
        return bytes;
    };
    auto text = [](const std::array<unsigned char, 16>& bytes) {
        char buffer[INET6_ADDRSTRLEN];
        return std::string(::inet_ntop(AF_INET6, bytes.data(), buffer, sizeof(buffer)));
    };
    auto snapshot = std::make_shared<AgentDefaultsSnapshot>();
    std::vector<std::array<unsigned char, 16>> networks;
    for (int64_t i = 0; i < state.range(0); ++i) {
        networks.push_back(randomBytes());
        const int length = 16 + 4 * static_cast<int>(i % 29);
        snapshot->domainBlackList.push_back(text(networks.back()) + "/" + std::to_string(length));
        snapshot->domainBlackList.push_back(join({"denied", base36(i), ".example"}));
    }
    snapshot->domainBlackList = IPHelper::normalizeEntries(snapshot->domainBlackList);
    const UserLists lists(snapshot);
    std::vector<std::string> probes;
    for (int i = 0; i < 1 << 12; ++i) {
        std::array<unsigned char, 16> bytes = randomBytes();
        if (i % 2 == 0 && !networks.empty()) {
            // A listed network's address with a random last byte: inside unless its length is above /120.
            bytes = networks[rng() % networks.size()];
            bytes[15] = static_cast<unsigned char>(rng());
        }
        probes.push_back(text(bytes));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lists.denyListHoldsAddress(probes[i]));
        i = (i + 1) & (probes.size() - 1);
    }
}
BENCHMARK(BM_UserListIPv6NetworkLookup)->Arg(0)->Arg(100)->Arg(10'000);

/// The pattern that makes the plain recursive matcher exponential, against a 253-character name.
void BM_PathologicalPattern(benchmark::State& state) {
    const std::string name(253, 'a');
    for (auto _ : state) {
        benchmark::DoNotOptimize(WildcardMatching::matches("*a*a*a*a*a*b", name));
    }
}
BENCHMARK(BM_PathologicalPattern);

/// The process behind a flow, found from its addresses (socket diagnostics, then the socket-owner cache
/// and /proc): a connection of this process over loopback. Not part of the decision figures above.
void BM_ProcessDetailsOfLoopbackFlow(benchmark::State& state) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(server, 1) != 0 ||
        ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        state.SkipWithError("no loopback listener");
        return;
    }
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        state.SkipWithError("no loopback connection");
        return;
    }
    sockaddr_in local{};
    length = sizeof(local);
    ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
    platform::FilterSocketFlow flow;
    flow.localEndpoint = platform::HostEndpoint{"127.0.0.1", std::to_string(ntohs(local.sin_port))};
    flow.remoteEndpoint = platform::HostEndpoint{"127.0.0.1", std::to_string(ntohs(address.sin_port))};
    ProcessDetailsHelpers processes;
    for (auto _ : state) {
        ProcessDetails details = processes.processDetails(flow);
        if (!details.pid) {
            state.SkipWithError("process not found");
            break;
        }
        benchmark::DoNotOptimize(details);
    }
    ::close(client);
    ::close(server);
}
BENCHMARK(BM_ProcessDetailsOfLoopbackFlow);

/// Loading a million hosts into the exact table as one batch (built off to the side and swapped in).
void BM_BulkLoadMillionHosts(benchmark::State& state) {
    FilterRulesBatch batch;
    for (std::size_t i = 0; i < kExactHosts; ++i) {
        batch.filterList.emplace_back(exactHost(i), ThreatType::Advertising);
    }
    for (auto _ : state) {
        FilterRulesCheckService rules;
        rules.addRules(batch);
        benchmark::DoNotOptimize(rules.lookup("x"));
    }
}
BENCHMARK(BM_BulkLoadMillionHosts)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tw

BENCHMARK_MAIN();
