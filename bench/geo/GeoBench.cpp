// The geo log and the geofence's lookup with a full log (1000 records): the cost of a lookup, of an addition,
// and of rewriting the stored value, and beside them what a lookup would cost if it decoded the stored log
// each time.

#include "com_tarnwick_macos_agent_filter/filter/GeoIpRepository.h"
#include "com_tarnwick_macos_agent_filter/filter/GeoIpService.h"
#include "com_tarnwick_macos_agent_filter/services/NotifyService.h"
#include "shared/JsonCoding.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

using namespace tw;

namespace {

std::string addressOf(int i) {
    return "198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

const std::vector<std::string>& storedAddresses() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        for (int i = 0; i < 1000; ++i)
            out.push_back(addressOf(i));
        return out;
    }();
    return all;
}

GeoClass record(int i, double timeStamp) {
    GeoClass g;
    g.id = UUID::random();
    g.ipAddress = addressOf(i);
    g.timeStamp = timeStamp;
    g.til = 86400;
    g.countryCode = "CN";
    g.country = "China";
    g.region = "Beijing";
    g.city = "Beijing";
    g.latitude = std::to_string(10 + i * 0.01);
    g.longitude = "116.4074";
    return g;
}

std::vector<GeoClass> fullLog() {
    std::vector<GeoClass> out;
    for (int i = 0; i < 1000; ++i)
        out.push_back(record(i, 1'700'000'000.0 + i));
    return out;
}

struct Fixture {
    std::filesystem::path dir;
    std::shared_ptr<platform::DefaultsSuite> suite;
    std::shared_ptr<GeoIpRepository> repository;

    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-geobench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        suite = platform::DefaultsSuite::openFile(dir / "suite.json");
        suite->set(GeoIpRepository::sharedDefaultsKey, encodeList(fullLog()));
        suite->set("events_log", "[]");
        repository = std::make_shared<GeoIpRepository>(suite);
    }
    ~Fixture() {
        repository.reset();
        std::filesystem::remove_all(dir);
    }
};

void BM_RepositoryFindHit(benchmark::State& state) {
    Fixture f;
    f.repository->find("warm-up");
    int i = 0;
    for (auto _ : state) {
        auto found = f.repository->find(storedAddresses()[i++ % 1000]);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_RepositoryFindHit);

void BM_RepositoryFindMiss(benchmark::State& state) {
    Fixture f;
    f.repository->find("warm-up");
    for (auto _ : state) {
        auto found = f.repository->find("203.0.113.200");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_RepositoryFindMiss);

// What each lookup cost when the stored log was decoded and sorted for every lookup.
void BM_FindByDecodingEachTime(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        auto text = f.suite->string(GeoIpRepository::sharedDefaultsKey);
        auto list = GeoIpRepository::decodeGeoData(*text);
        const GeoClass* found = nullptr;
        for (const auto& g : *list)
            if (g.ipAddress == "198.51.1.10") {
                found = &g;
                break;
            }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_FindByDecodingEachTime)->Unit(benchmark::kMicrosecond);

// The first lookup after another writer changed the suite: the text is compared, not decoded.
void BM_RepositoryFindAfterUnrelatedWrite(benchmark::State& state) {
    Fixture f;
    auto other = platform::DefaultsSuite::openFile(f.dir / "suite.json");
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        other->set("events_log", std::to_string(n++));
        state.ResumeTiming();
        auto found = f.repository->find("198.51.1.10");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_RepositoryFindAfterUnrelatedWrite)->Unit(benchmark::kMicrosecond)->Iterations(50);

// One addition, until it is stored: update of the list, encoding, and the suite's durable write.
void BM_RepositoryAdd(benchmark::State& state) {
    Fixture f;
    int i = 0;
    for (auto _ : state) {
        f.repository->add(record(2000 + (i % 500), 1'800'000'000.0 + i));
        ++i;
        f.repository->flush();
    }
}
BENCHMARK(BM_RepositoryAdd)->Unit(benchmark::kMillisecond)->Iterations(50);

// The caller's share of an addition: it returns at once.
void BM_RepositoryAddCallerSide(benchmark::State& state) {
    Fixture f;
    int i = 0;
    for (auto _ : state) {
        f.repository->add(record(2000 + (i % 500), 1'800'000'000.0 + i));
        ++i;
        if (i % 64 == 0) {
            state.PauseTiming();
            f.repository->flush();
            state.ResumeTiming();
        }
    }
    f.repository->flush();
}
BENCHMARK(BM_RepositoryAddCallerSide)->Unit(benchmark::kMicrosecond)->Iterations(256);

// Rewriting the value from scratch, as a writer that keeps nothing in memory does: decode, sort, change,
// encode, store.
void BM_RewriteGeoDataFromStoredText(benchmark::State& state) {
    Fixture f;
    int i = 0;
    for (auto _ : state) {
        auto text = f.suite->string(GeoIpRepository::sharedDefaultsKey);
        auto list = *GeoIpRepository::decodeGeoData(*text);
        list.erase(list.begin());
        list.push_back(record(3000 + (i % 500), 1'900'000'000.0 + i));
        ++i;
        f.suite->set(GeoIpRepository::sharedDefaultsKey, encodeList(list));
    }
}
BENCHMARK(BM_RewriteGeoDataFromStoredText)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_EncodeGeoData(benchmark::State& state) {
    auto list = fullLog();
    for (auto _ : state)
        benchmark::DoNotOptimize(encodeList(list));
}
BENCHMARK(BM_EncodeGeoData)->Unit(benchmark::kMicrosecond);

// The geofence's answer for an address it has located (in memory), blocked and not.
void BM_ServiceLookupCached(benchmark::State& state) {
    Fixture f;
    GeoIpService service(nullptr, f.repository, {"cn"});
    GeoClass blocked = record(1, 1);
    GeoClass open = record(2, 1);
    open.countryCode = "GB";
    service.cacheGeo("203.0.113.9", state.range(0) ? blocked : open);
    for (auto _ : state)
        benchmark::DoNotOptimize(service.lookup("203.0.113.9"));
    f.repository->flush();
}
BENCHMARK(BM_ServiceLookupCached)->Arg(0)->Arg(1)->ArgNames({"blocked"});

// The geofence's answer from the geo log (not in memory): a blocked address found in the log.
void BM_ServiceLookupFromGeoLog(benchmark::State& state) {
    Fixture f;
    f.repository->find("warm-up");
    int i = 0;
    GeoIpService service(nullptr, f.repository, {"cn"});
    for (auto _ : state) {
        benchmark::DoNotOptimize(service.lookup(storedAddresses()[i++ % 1000]));
        if (i % 256 == 0) {
            state.PauseTiming();
            f.repository->flush(); // each block is added to the log again
            state.ResumeTiming();
        }
    }
    f.repository->flush();
}
BENCHMARK(BM_ServiceLookupFromGeoLog)->Unit(benchmark::kMicrosecond)->Iterations(512);

// The event report's admission test, taken on the flow path for every block.
void BM_NotifyAdmit(benchmark::State& state) {
    NotifyService::Environment e;
    double now = 0;
    e.now = [&now] { return now; };
    NotifyService service(nullptr, "https://127.0.0.1", std::nullopt, e);
    for (auto _ : state)
        benchmark::DoNotOptimize(service.admit(ThreatType::Suspect));
}
BENCHMARK(BM_NotifyAdmit);

} // namespace

BENCHMARK_MAIN();
