// What the app's main thread spends on the cloud client's and the map store's results.
//
//   ReloadGeoLogs/OnMain          reloadGeoLogs of a stored log of 1,000 records called on the main thread,
//                                 until the pins are published (read, decode, pins, publish)
//   ReloadGeoLogs/MainThreadPart  the same log reloaded from another thread (as the IPC client does): only
//                                 the posted publishing that the main thread runs is timed
//   MacSettings/Decode            decoding a device-settings document of 10,000 rules (5,000 allow, 5,000
//                                 deny), as the completion thread does
//   MacSettings/Apply             applying that document to the real stores over a suite on disk, as the main
//                                 thread does (the stores write the suite)
//   Globals/Apply                 applying global settings of 10,000 rules the same way

#include "Tarnwick/common/SuiteWriter.h"
#include "Tarnwick/stores/AllowRules.h"
#include "Tarnwick/stores/AppSettings.h"
#include "Tarnwick/stores/CloudSettings.h"
#include "Tarnwick/stores/DenyRules.h"
#include "Tarnwick/stores/GeoRules.h"
#include "Tarnwick/stores/LocationManager.h"
#include "Tarnwick/stores/RestrictionSettings.h"
#include "shared/SharedDefaults.h"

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

/// A console document with `count` rules, half on each list.
nlohmann::json rulesDocument(int count, const char* prefix) {
    nlohmann::json allow = nlohmann::json::array(), deny = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        nlohmann::json rule = {{"expression", std::string(prefix) + std::to_string(i) + ".example.com"},
                               {"title", "Rule " + std::to_string(i)},
                               {"type", "domain"}};
        (i % 2 ? deny : allow).push_back(std::move(rule));
    }
    return {{"whitelist", {{"rules", allow}}}, {"blacklist", {{"rules", deny}}}};
}

std::string macSettingsText(int count) {
    nlohmann::json doc = rulesDocument(count, "device-");
    doc["_id"] = "65f0c0ffee01";
    doc["name"] = "Front office";
    doc["network"] = {{"advertising", true}, {"profiling", false}, {"facebook", true}, {"botnets", true}};
    doc["geography"] = {{"regions", {"KP", "BY", "IR"}}};
    doc["restriction"] = {{"training", false}, {"geographyLock", true}, {"allowLock", false}, {"denyLock", false}};
    return doc.dump();
}

/// Waits until the stores' queued writes are written and answered.
void settleWrites() {
    tw::app::SuiteWriter::shared().drain();
    while (!tw::app::SuiteWriter::shared().settled())
        QCoreApplication::processEvents();
}

/// The suite writer makes what is queued (not timed: it is not the main thread's time), then its answers are
/// delivered on the main thread (timed).
void answerWrites(benchmark::State& state) {
    state.PauseTiming();
    tw::app::SuiteWriter::shared().drain();
    state.ResumeTiming();
    while (!tw::app::SuiteWriter::shared().settled())
        QCoreApplication::processEvents();
}

/// The five stores over a suite of their own, and a client of them that stays offline.
struct Client {
    std::shared_ptr<tw::platform::DefaultsSuite> suite;
    std::unique_ptr<tw::app::DenyRules> deny;
    std::unique_ptr<tw::app::AllowRules> allow;
    std::unique_ptr<tw::app::GeoRules> geo;
    std::unique_ptr<tw::app::AppSettings> settings;
    std::unique_ptr<tw::app::RestrictionSettings> restrictions;
    std::unique_ptr<tw::app::CloudSettings> cloud;

    explicit Client(const std::string& name) {
        suite = tw::platform::DefaultsSuite::openFile(scratchDirectory() / (name + ".json"));
        if (!suite) std::abort();
        deny = std::make_unique<tw::app::DenyRules>(suite);
        allow = std::make_unique<tw::app::AllowRules>(suite, *deny);
        geo = std::make_unique<tw::app::GeoRules>(suite);
        settings = std::make_unique<tw::app::AppSettings>(suite);
        restrictions = std::make_unique<tw::app::RestrictionSettings>(suite);
        tw::app::CloudSettings::Parts parts;
        parts.isConnected = [] { return false; };
        parts.deviceSerial = [] { return std::string("C02BENCH"); };
        parts.session = std::make_shared<tw::platform::URLSession>();
        cloud = std::make_unique<tw::app::CloudSettings>(
            tw::app::CloudSettings::Stores{*allow, *deny, *geo, *settings, *restrictions}, std::move(parts));
        while (cloud->isSyncing())
            QCoreApplication::processEvents();
        settleWrites();
    }
    ~Client() { settleWrites(); }
};

void MacSettingsDecode(benchmark::State& state) {
    const std::string text = macSettingsText(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto decoded = tw::MacSetting::decode(text);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(MacSettingsDecode)->Name("MacSettings/Decode")->Arg(10000)->Unit(benchmark::kMillisecond);

void MacSettingsApply(benchmark::State& state) {
    const auto settings = tw::MacSetting::decode(macSettingsText(static_cast<int>(state.range(0)))).value();
    Client client("mac-" + std::to_string(state.range(0)));
    for (auto _ : state) {
        client.cloud->applyMacSettings(settings);
        // The restrictions store publishes on the next turn, the settings once written.
        QCoreApplication::processEvents();
        answerWrites(state);
    }
    state.counters["allow"] = static_cast<double>(client.allow->itemState().size());
}
BENCHMARK(MacSettingsApply)->Name("MacSettings/Apply")->Arg(10000)->Unit(benchmark::kMillisecond);

void GlobalsApply(benchmark::State& state) {
    const auto globals =
        tw::GlobalSetting::decode(rulesDocument(static_cast<int>(state.range(0)), "global-").dump()).value();
    Client client("globals-" + std::to_string(state.range(0)));
    for (auto _ : state) {
        client.allow->applyCloudRules(globals.whitelist.rules, true);
        client.deny->applyCloudRules(globals.blacklist.rules, true);
        answerWrites(state);
    }
    state.counters["allow"] = static_cast<double>(client.allow->itemState().size());
}
BENCHMARK(GlobalsApply)->Name("Globals/Apply")->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    ::setenv("TARNWICK_LOG_STDERR", "1", 0);
    QCoreApplication app(argc, argv);
    tw::setMainBundleIdentifier("com.tarnwick.macos.agent");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(scratchDirectory());
    return 0;
}
