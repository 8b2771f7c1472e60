// The app's stores at the sizes a managed machine reaches: lists of 10,000 entries. The suite writes go to the
// app's suite writer; what is measured is the main thread's share: the call, and the delivery of the write's answer
// on the main thread, but not the wait for the disk in between.

#include "Tarnwick/stores/AllowRules.h"
#include "Tarnwick/stores/AppSettings.h"
#include "Tarnwick/stores/DenyRules.h"
#include "Tarnwick/stores/RestrictionSettings.h"
#include "Tarnwick/stores/WebViewModel.h"
#include "bench/support/TempSuite.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

using namespace tw;
using namespace tw::app;

using bench::answerWrites;
using bench::settleWrites;
using bench::TempSuite;

namespace {

constexpr int kEntries = 10000;

/// A stored list of `n` entries: domains, a few addresses, processes, some of them the console's.
std::string storedList(int n) {
    std::string text = "[";
    for (int i = 0; i < n; ++i) {
        if (i) text += ",";
        std::string domain = i % 10 == 0 ? "Process" + std::to_string(i)
                             : i % 7 == 0
                                 ? "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24"
                                 : "*.host" + std::to_string(i) + ".example.com";
        text += R"({"domain":")" + domain + R"(","type":")" + (i % 10 == 0 ? "macos" : "domain") + R"(","managed":)" +
                (i % 3 == 0 ? "true" : "false") + R"(,"title":""})";
    }
    return text + "]";
}

// Rebuilding a list of 10,000 stored entries, as after the daemon sent its suite back. Arg 1: ten of the rows
// cannot be read (the list is then read row by row).
void BM_LoadTenThousand(benchmark::State& state) {
    TempSuite s("tw-bench-stores");
    std::string stored = storedList(kEntries);
    if (state.range(0) == 1) {
        for (int i = 0; i < 10; ++i)
            stored.insert(1, R"("a bare string",)");
    }
    s.suite->set("BlackListPrefs", stored);
    DenyRules deny(s.suite);
    for (auto _ : state)
        deny.load();
    state.counters["entries"] = double(deny.itemState().size());
}
BENCHMARK(BM_LoadTenThousand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same, when the stored rows must be written again (two of them collapse into one).
void BM_LoadTenThousandAndRewrite(benchmark::State& state) {
    TempSuite s("tw-bench-stores");
    const std::string stored = storedList(kEntries);
    const std::string withTwin = stored.substr(0, stored.size() - 1) +
                                 R"(,{"domain":".host1.example.com","type":"domain","managed":true,"title":""}])";
    DenyRules deny(s.suite);
    for (auto _ : state) {
        state.PauseTiming();
        s.suite->set("BlackListPrefs", withTwin);
        state.ResumeTiming();
        deny.load();
        answerWrites(state);
    }
}
BENCHMARK(BM_LoadTenThousandAndRewrite)->Unit(benchmark::kMillisecond);

// A user's entry added through the screen's model into a list of 10,000, until the rows show it.
void BM_AddRuleUntilRowsRebuilt(benchmark::State& state) {
    TempSuite s("tw-bench-stores");
    s.suite->set("BlackListPrefs", storedList(kEntries));
    DenyRules deny(s.suite);
    AllowRules allow(s.suite, deny);
    RestrictionSettings restrictions(s.suite);
    WebViewModel model(allow, deny, restrictions, [] {});
    int i = 0;
    for (auto _ : state) {
        const QString entry = QStringLiteral("added%1.example.com").arg(i++);
        model.openDialog(WebViewModel::WebDialogVisible::Deny, WebViewModel::WebDialogTarget::Domain);
        model.addRule(entry);
        answerWrites(state);
        state.PauseTiming();
        deny.removeRule(RuleType::domain, entry);
        settleWrites();
        state.ResumeTiming();
    }
    state.counters["rows"] = double(model.blockedDomainRows()->rowCount());
}
BENCHMARK(BM_AddRuleUntilRowsRebuilt)->Unit(benchmark::kMillisecond);

// The dialog's check of a typed domain against a list of 10,000.
void BM_ValidateAgainstTenThousand(benchmark::State& state) {
    TempSuite s("tw-bench-stores");
    s.suite->set("WhiteListPrefs", storedList(kEntries));
    DenyRules deny(s.suite);
    AllowRules allow(s.suite, deny);
    const QString typed[] = {QStringLiteral("*.host5.example.com"), QStringLiteral("fresh.example.org"),
                             QStringLiteral("10.1.2.0/24"), QStringLiteral("2001:db8::1")};
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(allow.validate(typed[i++ % 4]));
}
BENCHMARK(BM_ValidateAgainstTenThousand)->Unit(benchmark::kMicrosecond);

// The same for names typed in another script or in capitals: converted first, then a miss that also compares
// without letter case.
void BM_ValidateTypedNamesAgainstTenThousand(benchmark::State& state) {
    TempSuite s("tw-bench-stores");
    s.suite->set("WhiteListPrefs", storedList(kEntries));
    DenyRules deny(s.suite);
    AllowRules allow(s.suite, deny);
    const QString typed[] = {QString::fromUtf8("münchen.example"), QStringLiteral("  Fresh.Example.ORG. "),
                             QString::fromUtf8("*.höst5.example.com"), QStringLiteral("xn--mnchen-3ya.example")};
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(allow.validate(typed[i++ % 4]));
}
BENCHMARK(BM_ValidateTypedNamesAgainstTenThousand)->Unit(benchmark::kMicrosecond);

// One feature switch flipped on the settings screen.
void BM_StoreSetting(benchmark::State& state) {
    TempSuite s("tw-bench-stores");
    AppSettings settings(s.suite);
    bool on = false;
    settleWrites(); // the defaults of a first start
    for (auto _ : state) {
        settings.storeSetting(AppSetting::facebook, on = !on, RuleSource::localSetting);
        answerWrites(state);
    }
}
BENCHMARK(BM_StoreSetting)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
