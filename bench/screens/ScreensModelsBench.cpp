// The screens' view models with a full event log, without drawing (what each change costs the main thread
// before a frame): the alert panel taking a list of 10,000 with one new event, a filter change over 10,000, a
// search keystroke over the events sheet's 1,000 rows; and, for comparison, the event log's own encoding of
// 10,000 events, which runs on the main thread after each new event.

#include "Tarnwick/control/BlockEvent.h"
#include "Tarnwick/screens/monitoring/EventsViewModel.h"
#include "Tarnwick/screens/monitoring/RightBarViewModel.h"
#include "shared/JsonCoding.h"
#include "tools/screenshots/Fixtures.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {

void AlertPanelNewEvent(benchmark::State& state) {
    tw::app::RightBarViewModel model;
    auto log = tw::fixtures::eventLog(int(state.range(0)), 1797116742, 46 * 3600);
    model.receive(log);
    double t = 1797116743;
    for (auto _ : state) {
        log.push_back(tw::fixtures::eventLog(1, t, 1, unsigned(t))[0]);
        t += 1;
        model.receive(log); // the list as the event log service hands it over
    }
}
BENCHMARK(AlertPanelNewEvent)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void AlertPanelFilterChange(benchmark::State& state) {
    tw::app::RightBarViewModel model;
    model.receive(tw::fixtures::eventLog(int(state.range(0)), 1797116742, 46 * 3600));
    const int types[] = {int(tw::ThreatType::Advertising), -1, int(tw::ThreatType::Phishing), -1};
    int i = 0;
    for (auto _ : state) model.setSelectedThreatType(types[i++ % 4]);
}
BENCHMARK(AlertPanelFilterChange)->Arg(10000)->Unit(benchmark::kMillisecond);

void EventsSheetSearchKeystroke(benchmark::State& state) {
    tw::app::BlockEvent list;
    for (const auto& e : tw::fixtures::eventLog(1000, 1797116742, 46 * 3600)) {
        list.addEvent(tw::app::EventItem{.id = e.timestamp, .app = e.ipAddress.value_or(""),
                                         .process = e.processName.value_or(""), .host = e.hostname.value_or(""),
                                         .type = e.threatType});
    }
    tw::app::EventsViewModel sheet(list);
    QCoreApplication::processEvents(); // the first delivery
    const QStringList typed{"a", "ad", "ads", "ads.", "ads", "ad", "a", ""};
    int i = 0;
    for (auto _ : state) sheet.setSearchText(typed[i++ % typed.size()]);
    state.counters["rows"] = sheet.eventCount();
}
BENCHMARK(EventsSheetSearchKeystroke)->Unit(benchmark::kMillisecond);

void EventLogEncoding(benchmark::State& state) {
    const auto log = tw::fixtures::eventLog(int(state.range(0)), 1797116742, 46 * 3600);
    for (auto _ : state) benchmark::DoNotOptimize(tw::encodeList(log));
}
BENCHMARK(EventLogEncoding)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
