// What the app's main thread spends on the cloud client's and the map store's results.
//
//   ReloadGeoLogs/OnMain          reloadGeoLogs of a stored log of 1,000 records called on the main thread,
//                                 until the pins are published (read, decode, pins, publish)
//   ReloadGeoLogs/MainThreadPart  the same log reloaded from another thread (as the IPC client does): only
//                                 the posted publishing that the main thread runs is timed

#include "Tarnwick/stores/LocationManager.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QGeoPositionInfoSource>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

using tw::app::LocationManager;

namespace {

std::filesystem::path scratchDirectory() {
    static const std::filesystem::path dir = [] {
        char name[] = "/tmp/tw-app-cloud-bench-XXXXXX";
        if (!::mkdtemp(name)) std::abort();
        return std::filesystem::path(name);
    }();
    return dir;
}

/// A suite holding a geo log of `count` records at distinct places.
std::shared_ptr<tw::platform::DefaultsSuite> suiteWithGeoLog(int count) {
    auto suite = tw::platform::DefaultsSuite::openFile(scratchDirectory() / ("geo-" + std::to_string(count) + ".json"));
    if (!suite) std::abort();
    nlohmann::json log = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "6F9619FF-8B86-D011-B42D-%012d", i);
        log.push_back({{"id", id},
                       {"ipAddress", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)},
                       {"timeStamp", 1741089600.5 + i},
                       {"til", 86400},
                       {"countryCode", "DE"},
                       {"country", "Germany"},
                       {"region", "Berlin"},
                       {"city", "Berlin"},
                       {"latitude", std::to_string(-89 + i % 178) + "." + std::to_string(i)},
                       {"longitude", std::to_string(-179 + i % 358) + "." + std::to_string(i)}});
    }
    if (!suite->set(LocationManager::sharedDefaultsKey, log.dump())) std::abort();
    return suite;
}

std::unique_ptr<LocationManager> makeStore(const std::shared_ptr<tw::platform::DefaultsSuite>& suite) {
    LocationManager::Parts parts;
    parts.groupDefaults = suite;
    parts.positionSource = [](QObject*) -> QGeoPositionInfoSource* { return nullptr; };
    parts.timeZoneId = [] { return QByteArray("Europe/Berlin"); };
    auto store = std::make_unique<LocationManager>(std::move(parts));
    QCoreApplication::processEvents();
    return store;
}

/// Runs the main loop until the store has published new pins.
void untilPinsPublished(LocationManager& store) {
    bool published = false;
    auto connection =
        QObject::connect(&store, &LocationManager::mapLocationPinsChanged, [&published] { published = true; });
    while (!published)
        QCoreApplication::processEvents();
    QObject::disconnect(connection);
}

void ReloadGeoLogsOnMain(benchmark::State& state) {
    auto suite = suiteWithGeoLog(static_cast<int>(state.range(0)));
    auto store = makeStore(suite);
    for (auto _ : state) {
        store->reloadGeoLogs();
        untilPinsPublished(*store);
    }
    state.counters["pins"] = static_cast<double>(store->mapLocationPins().size());
}
BENCHMARK(ReloadGeoLogsOnMain)->Name("ReloadGeoLogs/OnMain")->Arg(1000)->Unit(benchmark::kMillisecond);

void ReloadGeoLogsMainThreadPart(benchmark::State& state) {
    auto suite = suiteWithGeoLog(static_cast<int>(state.range(0)));
    auto store = makeStore(suite);
    for (auto _ : state) {
        state.PauseTiming();
        std::thread worker([&] { store->reloadGeoLogs(); });
        worker.join();
        state.ResumeTiming();
        untilPinsPublished(*store);
    }
    state.counters["pins"] = static_cast<double>(store->mapLocationPins().size());
}
BENCHMARK(ReloadGeoLogsMainThreadPart)->Name("ReloadGeoLogs/MainThreadPart")->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    ::setenv("TARNWICK_LOG_STDERR", "1", 0);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(scratchDirectory());
    return 0;
}
