/*
 * Times one small write and one small read on a file-backed suite that already holds a large
 * value. Each benchmark fills its own temporary directory before the timed loop and deletes it
 * afterwards, so neither step is counted.
 */
#include "platform/defaults/DefaultsSuite.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

using namespace tw::platform;
namespace fs = std::filesystem;

// One small write to a suite that also holds a 1 MB value (the event and geo logs make suites that big).
static void BM_SuiteWriteBesideOneMegabyte(benchmark::State& state) {
    std::string tmpl = (fs::temp_directory_path() / "tw-bench-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so the template must be a writable string.
    fs::path dir = ::mkdtemp(tmpl.data());
    auto suite = DefaultsSuite::openFile(dir / "suite.json");
    suite->set("events_log", std::string(1 << 20, 'e'));
    std::int64_t i = 0;
    // Counting up gives every write a value different from the stored one.
    for (auto _ : state) benchmark::DoNotOptimize(suite->set("counter", ++i));
    fs::remove_all(dir);
}
BENCHMARK(BM_SuiteWriteBesideOneMegabyte)->Unit(benchmark::kMillisecond);

// Nothing writes to the suite between these reads.
static void BM_SuiteReadUnchanged(benchmark::State& state) {
    std::string tmpl = (fs::temp_directory_path() / "tw-bench-XXXXXX").string();
    fs::path dir = ::mkdtemp(tmpl.data());
    auto suite = DefaultsSuite::openFile(dir / "suite.json");
    suite->set("events_log", std::string(1 << 20, 'e'));
    suite->set("k", "v");
    for (auto _ : state) benchmark::DoNotOptimize(suite->string("k"));
    fs::remove_all(dir);
}
BENCHMARK(BM_SuiteReadUnchanged);

BENCHMARK_MAIN();
