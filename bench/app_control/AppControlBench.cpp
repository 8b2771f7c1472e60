// The event log service: loading a stored log of 1,000 events (decode, prune, the statistics and the block list
// rebuilt), and adding one event to a full log (the list, the statistics and the block list; the store is
// written once per turn of the main thread, measured apart).

#include "Tarnwick/control/EventLogService.h"
#include "tests/support/TempDir.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

using namespace tw::app;

namespace {

std::string storedLog(std::size_t count, double newest) {
    std::vector<tw::EventLog> log;
    for (std::size_t i = 0; i < count; ++i) {
        tw::EventLog e;
        e.id = "3F2504E0-4F89-11D3-9A0C-0305E82C" + std::to_string(1000 + i);
        e.threatType = tw::ThreatType(2 + i % 20);
        e.timestamp = newest - double(count - i) * 60;
        e.hostname = "tracker" + std::to_string(i) + ".ads.example.com";
        e.processName = "firefox-esr";
        e.ipAddress = "203.0.113." + std::to_string(i % 250);
        e.port = "443";
        log.push_back(e);
    }
    return tw::encodeList(log);
}

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void BM_LoadEvents1000(benchmark::State& state) {
    tw::test::TempDir dir("tw-bench");
    auto suite = tw::platform::DefaultsSuite::openFile(dir.path() / "suite.json");
    const double now = nowSeconds();
    const std::string text = storedLog(1000, now);
    suite->set(EventLogService::sharedDefaultsKey, text);
    BlockStats stats{AppCalendar{}};
    BlockEvent events;
    EventLogService service(suite, stats, events, AppCalendar{});
    for (auto _ : state) {
        service.reloadFromDefaults(text);
        benchmark::DoNotOptimize(service.events().size());
    }
    service.flush();
}
BENCHMARK(BM_LoadEvents1000)->Unit(benchmark::kMillisecond);

void BM_AddEventToAFullLog(benchmark::State& state) {
    tw::test::TempDir dir("tw-bench");
    auto suite = tw::platform::DefaultsSuite::openFile(dir.path() / "suite.json");
    const double now = nowSeconds();
    suite->set(EventLogService::sharedDefaultsKey, storedLog(1000, now));
    BlockStats stats{AppCalendar{}};
    BlockEvent events;
    EventLogService service(suite, stats, events, AppCalendar{});
    tw::EventLog e;
    e.hostname = "live.ads.example.com";
    e.ipAddress = "198.51.100.7";
    e.port = "80";
    e.threatType = tw::ThreatType::Advertising;
    double t = now;
    for (auto _ : state) {
        e.timestamp = (t += 1);
        service.addEvent(e);
    }
    service.flush();
}
BENCHMARK(BM_AddEventToAFullLog)->Unit(benchmark::kMicrosecond);

// Saving a full log of 1,000: state.range(0) 1 counts it whole, 0 only the main thread's share (the writer's
// encoding and writing are not counted).
void BM_SaveFullLog(benchmark::State& state) {
    const bool whole = state.range(0) != 0;
    tw::test::TempDir dir("tw-bench");
    auto suite = tw::platform::DefaultsSuite::openFile(dir.path() / "suite.json");
    suite->set(EventLogService::sharedDefaultsKey, storedLog(1000, nowSeconds()));
    BlockStats stats{AppCalendar{}};
    BlockEvent events;
    EventLogService service(suite, stats, events, AppCalendar{});
    for (auto _ : state) {
        service.saveEvents();
        if (!whole) state.PauseTiming();
        service.flush();
        if (!whole) state.ResumeTiming();
    }
}
BENCHMARK(BM_SaveFullLog)->ArgName("whole")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// A log of 10,000 events pushed by the extension, then one live event: the main thread's share.
void BM_PushedLogOfTenThousandThenAnEvent(benchmark::State& state) {
    tw::test::TempDir dir("tw-bench");
    auto suite = tw::platform::DefaultsSuite::openFile(dir.path() / "suite.json");
    const double now = nowSeconds();
    const std::string text = storedLog(10000, now);
    BlockStats stats{AppCalendar{}};
    BlockEvent events;
    EventLogService service(suite, stats, events, AppCalendar{});
    tw::EventLog e;
    e.hostname = "live.ads.example.com";
    e.threatType = tw::ThreatType::Advertising;
    e.timestamp = now + 1;
    for (auto _ : state) {
        service.reloadFromDefaults(text);
        service.addEvent(e);
        service.saveEvents();
        state.PauseTiming();
        service.flush();
        state.ResumeTiming();
    }
    state.counters["kept"] = double(service.events().size());
}
BENCHMARK(BM_PushedLogOfTenThousandThenAnEvent)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
