// What the facts cost when they are read afresh on every request: the device identity goes with every
// console request and event report, the other facts with each device report.

#include "platform/hardware/HardwareInfo.h"
#include "shared/FormatData.h"
#include "shared/MacDeviceHardware.h"
#include "shared/SerialNumber.h"

#include <benchmark/benchmark.h>

using namespace tw;

static void BM_DeviceSerial(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(SerialNumber::deviceSerial());
}
BENCHMARK(BM_DeviceSerial)->Unit(benchmark::kMicrosecond);

static void BM_GpuName(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(MacDeviceHardware::deviceHardware().gpu());
}
BENCHMARK(BM_GpuName)->Unit(benchmark::kMicrosecond);

static void BM_PhysicalCores(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::HardwareInfo::system().physicalCoreCount());
}
BENCHMARK(BM_PhysicalCores)->Unit(benchmark::kMicrosecond);

static void BM_BytesDecimal(benchmark::State& state) {
    std::uint64_t n = 17179869184ull;
    for (auto _ : state)
        benchmark::DoNotOptimize(FormatData::bytesDecimal(n++));
}
BENCHMARK(BM_BytesDecimal);

static void BM_AbbreviateNumber(benchmark::State& state) {
    std::int64_t n = 1999;
    for (auto _ : state)
        benchmark::DoNotOptimize(FormatData::abbreviateNumber(n++));
}
BENCHMARK(BM_AbbreviateNumber);
BENCHMARK_MAIN();
