// Cost of one call of the address helpers on the flow path, over about a million mixed address texts
// (dotted IPv4, ranges, IPv6 in several spellings, host names and junk). Each iteration is one call, so the
// reported time per iteration is the time per call.

#include "shared/IPHelper.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
// GCC 12 reports a false "may be used uninitialized" inside libstdc++'s regex compiler at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <string>
#include <vector>

namespace {

constexpr std::size_t kInputs = std::size_t(1) << 20; // a power of two, so the index wraps with a mask

const std::vector<std::string>& mixedInputs() {
    static const std::vector<std::string> inputs = [] {
        std::mt19937 rng(7);
        auto below = [&](unsigned n) { return unsigned(std::uniform_int_distribution<unsigned>(0, n - 1)(rng)); };
        const char* hosts[] = {"example.com", "www.example.org", "cdn.example.net", "fd-files.example", "localhost"};
        std::vector<std::string> out;
        out.reserve(kInputs);
        char buf[96];
        while (out.size() < kInputs) {
            switch (below(8)) {
            case 0:
            case 1:
            case 2: // public and private dotted IPv4
                std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", below(256), below(256), below(256), below(256));
                break;
            case 3: // ranges as found in lists and rules files
                std::snprintf(buf, sizeof buf, "%u.%u.%u.0/%u", below(256), below(256), below(256), below(33));
                break;
            case 4: // compressed IPv6
                std::snprintf(buf, sizeof buf, "2001:db8:%x::%x", below(0x10000), below(0x10000));
                break;
            case 5: // full and link-local IPv6
                if (below(2))
                    std::snprintf(buf, sizeof buf, "fe80::%x:%x:%x:%x", below(0x10000), below(0x10000), below(0x10000),
                                  below(0x10000));
                else
                    std::snprintf(buf, sizeof buf, "%x:%x:%x:%x:%x:%x:%x:%x", below(0x10000), below(0x10000),
                                  below(0x10000), below(0x10000), below(0x10000), below(0x10000), below(0x10000),
                                  below(0x10000));
                break;
            case 6: // host names
                std::snprintf(buf, sizeof buf, "%s", hosts[below(std::size(hosts))]);
                break;
            default: // near misses
                std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", below(400), below(300), below(1000), below(300));
                break;
            }
            out.emplace_back(buf);
        }
        return out;
    }();
    return inputs;
}

template <typename F> void runOverInputs(benchmark::State& state, F call) {
    const auto& inputs = mixedInputs();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(call(inputs[i]));
        i = (i + 1) & (kInputs - 1);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ExpandIPv6(benchmark::State& state) {
    runOverInputs(state, [](const std::string& s) { return tw::IPHelper::expandIPv6(s); });
}

void BM_IsLocalAddress(benchmark::State& state) {
    runOverInputs(state, [](const std::string& s) { return tw::IPHelper::isLocalAddress(s); });
}

void BM_MatchesIPv4Address(benchmark::State& state) {
    runOverInputs(state, [](const std::string& s) { return tw::IPHelper::matchesIPv4Address(s); });
}

void BM_MatchesIPv4Range(benchmark::State& state) {
    runOverInputs(state, [](const std::string& s) { return tw::IPHelper::matchesIPv4Range(s); });
}

void BM_NormalizeEntry(benchmark::State& state) {
    runOverInputs(state, [](const std::string& s) { return tw::IPHelper::normalizeEntry(s); });
}

// The same address test done by a compiled regular expression, for comparison.
void BM_RegexIPv4Address(benchmark::State& state) {
    static const std::regex pattern(
        R"(^(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.)"
        R"((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$)");
    runOverInputs(state, [](const std::string& s) { return std::regex_match(s, pattern); });
}

} // namespace

BENCHMARK(BM_ExpandIPv6);
BENCHMARK(BM_IsLocalAddress);
BENCHMARK(BM_MatchesIPv4Address);
BENCHMARK(BM_MatchesIPv4Range);
BENCHMARK(BM_NormalizeEntry);
BENCHMARK(BM_RegexIPv4Address);

BENCHMARK_MAIN();
