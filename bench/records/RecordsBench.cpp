// Encoding and decoding the event log as it is stored: one JSON array of 1,000 events.

#include "shared/EventLog.h"
#include "shared/UUID.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

// The generator's fixed seed gives the same types, times, host names and addresses on every run,
// so timings can be compared; the ids come from UUID::random instead.
std::vector<tw::EventLog> makeEvents(std::size_t count) {
    std::mt19937 rng(7);
    std::vector<tw::EventLog> events;
    events.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        tw::EventLog e;
        e.id = tw::UUID::random().toString();
        // The dereference relies on every raw value from 0 to kThreatTypeCount - 1 mapping to a
        // type.
        e.threatType = *tw::threatTypeFromRaw(static_cast<int>(rng() % tw::kThreatTypeCount));
        // The random fraction stays under one second, less than the 13.371 step, so times rise
        // strictly: event 2 falls 26.742 to 27.742 s after the base.
        e.timestamp = 1733846400.0 + static_cast<double>(i) * 13.371 + (rng() % 1000000) / 1e6;
        // Events 0, 4, 8 and so on keep the default hostname, so a quarter of a 1,000-event list
        // covers that case.
        if (i % 4 != 0) e.hostname = "tracker" + std::to_string(rng() % 10000) + ".ads.example.com";
        e.processName = i % 2 ? "Safari" : "com.example.Helper";
        e.ipAddress = "203.0.113." + std::to_string(rng() % 256);
        e.port = i % 3 ? "443" : "80";
        events.push_back(std::move(e));
    }
    return events;
}

void BM_EncodeEventLogList(benchmark::State& state) {
    auto events = makeEvents(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = tw::encodeList(events);
        // The events never change, so the last pass's size holds for every pass and can be
        // multiplied by the iteration count below.
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeEventLogList)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_DecodeEventLogList(benchmark::State& state) {
    // Encoded once before the loop, so only decoding and freeing the result are timed.
    std::string text = tw::encodeList(makeEvents(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto events = tw::decodeList<tw::EventLog>(text);
        if (!events) state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeEventLogList)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same work through a document tree (nlohmann::json): the path that texts the scanner steps aside from
// take, shown for comparison.
void BM_EncodeEventLogListTree(benchmark::State& state) {
    auto events = makeEvents(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Building the tree, writing it out and freeing it all count towards the time.
        std::string text = tw::json::dump(tw::toJsonValue(events));
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_EncodeEventLogListTree)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_DecodeEventLogListTree(benchmark::State& state) {
    // The text comes from encodeList, as in BM_DecodeEventLogList, so both decoders read the same
    // form.
    std::string text = tw::encodeList(makeEvents(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto parsed = tw::json::parse(text);
        auto events = tw::fromJsonValue<std::vector<tw::EventLog>>(*parsed);
        if (!events) state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(events);
    }
}
BENCHMARK(BM_DecodeEventLogListTree)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
