// The policy screens' models at the sizes a managed machine reaches, on the main thread where they run:
//   DenyRows10k        a 10,000-entry deny list becomes the screen's rows (the model of a newly shown screen)
//   DenyRows10kTyped   the same with every host name typed in another script (each row's title checked)
//   PickerKeystroke    one keystroke in the country picker's search: the rows filtered again
//   Remove100Of10k     100 ticked rows of a 10,000-entry deny list removed: the main thread's share (the calls
//                      and the delivery of the writes' answers), not the writer thread's wait for the disk
// Targets: 50 ms, 5 ms and 1 s.

#include "Tarnwick/common/SharedDefaultsSync.h"
#include "Tarnwick/screens/policy/AllowDenyBlock.h"
#include "Tarnwick/screens/policy/CountryPicker.h"
#include "Tarnwick/screens/policy/GeofenceViewModel.h"
#include "Tarnwick/stores/AllowRules.h"
#include "Tarnwick/stores/DenyRules.h"
#include "Tarnwick/stores/DomainEntry.h"
#include "Tarnwick/stores/GeoRules.h"
#include "Tarnwick/stores/RestrictionSettings.h"
#include "Tarnwick/stores/WebViewModel.h"
#include "bench/support/TempSuite.h"
#include "shared/SharedDefaults.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <string>

using namespace tw;
using namespace tw::app;

using bench::answerWrites;
using bench::settleWrites;
using bench::TempSuite;

namespace {

constexpr int kEntries = 10000;

/// `n` deny entries of the user's: host names, a few addresses and processes; with `typed`, each host name is
/// one typed in another script ("höst<i>.tracker.example"), kept in ASCII with the typed form as its title.
std::string storedDenyList(int n, bool typed = false) {
    std::string text = "[";
    for (int i = 0; i < n; ++i) {
        if (i) text += ",";
        const bool process = i % 10 == 9;
        const bool address = i % 10 == 8;
        std::string value = process   ? "tool" + std::to_string(i)
                            : address ? "198.51." + std::to_string(i % 250) + "." + std::to_string(i / 250)
                                      : "host" + std::to_string(i) + ".tracker.example";
        std::string title;
        if (typed && !process && !address) {
            const DomainEntry entry =
                DomainEntry::fromTyped(QString::fromUtf8("h\u00F6st" + std::to_string(i) + ".tracker.example"));
            value = entry.expression.toStdString();
            title = entry.title.toStdString();
        }
        text += R"({"domain":")" + value + R"(","type":")" + (process ? "macos" : "domain") +
                R"(","managed":false,"title":")" + title + R"("})";
    }
    return text + "]";
}

void denyRows(benchmark::State& state, bool typed) {
    TempSuite s("tw-bench-policy");
    s.suite->set(SharedDefaults::DenyRulesKey, storedDenyList(kEntries, typed));
    DenyRules deny(s.suite);
    AllowRules allow(s.suite, deny);
    RestrictionSettings restrictions(s.suite);
    settleWrites();
    for (auto _ : state) {
        WebViewModel model(allow, deny, restrictions, [] {});
        AllowDenyBlock block;
        block.setViewModel(&model);
        block.setType(AllowDenyType::Deny);
        benchmark::DoNotOptimize(block.rows()->rowCount());
    }
}
void DenyRows10k(benchmark::State& state) {
    denyRows(state, false);
}
BENCHMARK(DenyRows10k)->Unit(benchmark::kMillisecond);

void DenyRows10kTyped(benchmark::State& state) {
    denyRows(state, true);
}
BENCHMARK(DenyRows10kTyped)->Unit(benchmark::kMillisecond);

void PickerKeystroke(benchmark::State& state) {
    TempSuite s("tw-bench-policy");
    GeoRules geo(s.suite);
    RestrictionSettings restrictions(s.suite);
    settleWrites();
    GeofenceViewModel vm(geo, restrictions, [] {});
    CountryPicker picker;
    picker.setGeofence(&vm);
    // Typing "ger", deleting it again: each step one keystroke.
    const QString steps[] = {"g", "ge", "ger", "ge", "g", ""};
    std::size_t i = 0;
    for (auto _ : state) {
        vm.setSearchGeographyText(steps[i++ % std::size(steps)]);
        benchmark::DoNotOptimize(picker.rowCount());
    }
}
BENCHMARK(PickerKeystroke)->Unit(benchmark::kMicrosecond);

void Remove100Of10k(benchmark::State& state) {
    TempSuite s("tw-bench-policy");
    for (auto _ : state) {
        state.PauseTiming();
        s.suite->set(SharedDefaults::DenyRulesKey, storedDenyList(kEntries));
        auto deny = std::make_unique<DenyRules>(s.suite);
        auto allow = std::make_unique<AllowRules>(s.suite, *deny);
        RestrictionSettings restrictions(s.suite);
        settleWrites();
        WebViewModel model(*allow, *deny, restrictions, [] {});
        AllowDenyBlock block;
        block.setViewModel(&model);
        block.setType(AllowDenyType::Deny);
        for (int i = 0; i < 100; ++i)
            block.toggle(QStringLiteral("host%1.tracker.example").arg(i * 50));
        state.ResumeTiming();

        benchmark::DoNotOptimize(block.removeSelected());
        // The writes' answers are delivered on the main thread too; the disk is the writer thread's.
        answerWrites(state);
    }
}
BENCHMARK(Remove100Of10k)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    setMainBundleIdentifier("com.tarnwick.macos.agent");
    installSharedDefaultsUpdater([] {});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
