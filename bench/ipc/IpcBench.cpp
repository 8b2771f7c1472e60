// The daemon's event log and suite pushes.
//
//   EventLogAddCall/N          what a flow thread pays for addEvent with N events stored (the write happens on
//                              the log's own thread)
//   EventLogAddCold/N/where    one event added and stored, alone, over N events another writer left
//   EventLogAddWarm/where      one event added and stored, alone, over the full log this service wrote
//   EventLogBurst8x200/where   8 threads adding 200 events each at once, until all are stored (per event: the
//                              reported time / 1600)
//   where: 0 = suite file on disk, 1 = in memory (/dev/shm: the processing without the disk)
//   SuitePush1MB            updateSharedDefaultsWith:: of a 1 MB suite over a private bus, from the call to
//                           the reply: encoding, transfer, decoding, replacement, list reloads
//   SuiteCodec1MB           only the variant encoding and decoding of that suite
//   EventLogDecodeEncode1000/damaged   the processing of a cold add alone; damaged 1: one record cannot be read

#include "com_tarnwick_macos_agent_filter/services/AgentXPC.h"
#include "com_tarnwick_macos_agent_filter/services/EventService.h"
#include "platform/oslog/OSLog.h"
#include "platform/xpc/PropertyListCodec.h"
#include "platform/xpc/XPCServiceConnection.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

using namespace tw;
using tw::platform::DefaultsSuite;
using tw::platform::PropertyDictionary;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

EventLog event(int i, double timestamp) {
    EventLog e;
    e.id = "E621E1F8-C36C-495A-93FC-" + std::to_string(100000000000 + i);
    e.threatType = ThreatType::Advertising;
    e.timestamp = timestamp;
    e.hostname = "tracker-" + std::to_string(i) + ".ads.example";
    e.processName = "firefox-esr";
    e.ipAddress = "192.0.2." + std::to_string(i % 250);
    e.port = "443";
    return e;
}

std::string storedLog(int count) {
    std::vector<EventLog> events;
    const double t = now() - 3600;
    for (int i = 0; i < count; ++i)
        events.push_back(event(i, t + i));
    return encodeList(events);
}

/// Where the suite file lives: 0 the disk (the system's temporary directory), 1 memory (/dev/shm, where
/// flushing to disk costs nothing, to show the processing alone).
std::unique_ptr<tw::test::TempDir> benchDir(std::int64_t where) {
    if (where == 1) return std::make_unique<tw::test::TempDir>("tw-bench-events", "/dev/shm");
    return std::make_unique<tw::test::TempDir>("tw-bench-events");
}

void EventLogAddCall(benchmark::State& state) {
    auto dir = benchDir(0);
    auto suite = DefaultsSuite::openFile(dir->path() / "group.json");
    suite->set("events_log", storedLog(static_cast<int>(state.range(0))));
    EventService service(suite);
    int i = 0;
    for (auto _ : state)
        service.addEvent(event(++i, now()));
    service.flush(); // after the measurement: the writes themselves are measured below
}
BENCHMARK(EventLogAddCall)->Arg(0)->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond);

/// One event added and stored, alone, over a log of N events that another writer left (so it is decoded).
void EventLogAddCold(benchmark::State& state) {
    auto dir = benchDir(state.range(1));
    auto suite = DefaultsSuite::openFile(dir->path() / "group.json");
    const std::string stored = storedLog(static_cast<int>(state.range(0)));
    EventService service(suite);
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (state.range(0) == 0) {
            suite->remove("events_log");
        } else {
            suite->set("events_log", stored);
        }
        state.ResumeTiming();
        service.addEvent(event(++i, now()));
        service.flush();
    }
}
BENCHMARK(EventLogAddCold)->ArgsProduct({{0, 500, 1000}, {0, 1}})->Unit(benchmark::kMicrosecond)->UseRealTime();

/// One event added and stored, alone, over a full log that this service wrote (the daemon's steady state).
void EventLogAddWarm(benchmark::State& state) {
    auto dir = benchDir(state.range(0));
    auto suite = DefaultsSuite::openFile(dir->path() / "group.json");
    suite->set("events_log", storedLog(1000));
    EventService service(suite);
    int i = 0;
    service.addEvent(event(++i, now()));
    service.flush();
    for (auto _ : state) {
        service.addEvent(event(++i, now()));
        service.flush();
    }
}
BENCHMARK(EventLogAddWarm)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

/// The processing of one cold add without the suite: decode 1000 events, prune, append, encode. Arg 1: one of the
/// stored records cannot be read (the log is then read record by record).
void EventLogDecodeEncode1000(benchmark::State& state) {
    std::string stored = storedLog(1000);
    if (state.range(0) == 1) stored.insert(stored.find(",{") + 1, R"({"id":"x","threatType":"Botnet","timestamp":1},)");
    EventService service(nullptr);
    int i = 0;
    for (auto _ : state) {
        auto events = service.loadEvents(stored);
        events->erase(events->begin());
        events->push_back(event(++i, now()));
        benchmark::DoNotOptimize(encodeList(*events));
    }
}
BENCHMARK(EventLogDecodeEncode1000)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

/// 8 threads adding 200 events each at once to a full log, until all are stored.
void EventLogBurst8x200(benchmark::State& state) {
    auto dir = benchDir(state.range(0));
    auto suite = DefaultsSuite::openFile(dir->path() / "group.json");
    const std::string stored = storedLog(1000);
    for (auto _ : state) {
        state.PauseTiming();
        suite->set("events_log", stored);
        EventService service(suite);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                while (!go)
                    std::this_thread::yield();
                for (int i = 0; i < 200; ++i)
                    service.addEvent(event(t * 1000 + i, now()));
            });
        }
        state.ResumeTiming();
        go = true;
        for (auto& thread : threads)
            thread.join();
        service.flush();
    }
    state.SetItemsProcessed(state.iterations() * 1600);
}
BENCHMARK(EventLogBurst8x200)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/// About 1 MB: the event and geo logs, two long lists, the feature settings, the rules date.
PropertyDictionary megabyteSuite() {
    PropertyDictionary suite;
    suite["events_log"] = storedLog(1000);
    std::string geo = "[";
    for (int i = 0; i < 1000; ++i) {
        geo += std::string(i ? "," : "") + R"({"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","ipAddress":"198.51.100.)" +
               std::to_string(i % 250) +
               R"(","timeStamp":1733000000,"til":86400,"countryCode":"CN","country":"China",)" +
               R"("region":"Beijing","city":"Beijing","latitude":")" + std::to_string(39.9 + i * 0.001) +
               R"(","longitude":"116.4"})";
    }
    suite["geoData"] = geo + "]";
    for (const char* key : {"WhiteListPrefs", "BlackListPrefs"}) {
        std::string rows = "[";
        for (int i = 0; i < 1800; ++i) {
            rows += std::string(i ? "," : "") + R"({"domain":"host-)" + std::to_string(i) +
                    R"(.example.com","type":"domain","managed":false,"title":"an entry of the list"})";
        }
        suite[key] = rows + "]";
    }
    suite["appSettings"] = std::string(2000, 'x');
    suite["lastUpdatedRules"] = platform::Date{now()};
    suite["LaunchLogin"] = true;
    return suite;
}

std::size_t textSize(const PropertyDictionary& suite) {
    std::size_t n = 0;
    for (const auto& [k, v] : suite)
        n += k.size() + (v.string() ? v.string()->size() : 8);
    return n;
}

void SuiteCodec1MB(benchmark::State& state) {
    const auto suite = megabyteSuite();
    for (auto _ : state) {
        auto decoded = decodePropertyDictionary(encodePropertyDictionary(suite));
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * textSize(suite)));
}
BENCHMARK(SuiteCodec1MB)->Unit(benchmark::kMillisecond);

void SuitePush1MB(benchmark::State& state) {
    std::string why;
    auto bus = tw::test::PrivateBus::start(&why);
    if (!bus) {
        state.SkipWithError(why.c_str());
        return;
    }
    tw::test::TempDir dir("tw-bench-push");
    auto group = DefaultsSuite::openFile(dir.path() / "group.json");
    AgentXPC::Parts parts;
    parts.bus = platform::BusAddress::at(bus->address());
    parts.groupDefaults = group;
    parts.standardDefaults = DefaultsSuite::openFile(dir.path() / "standard.json");
    parts.events = std::make_shared<EventService>(group);
    parts.denyRules = std::make_shared<AgentDenyRules>(group);
    parts.allowRules =
        std::make_shared<AgentAllowRules>(group, std::static_pointer_cast<AgentDenyRules>(parts.denyRules));
    parts.settings = std::make_shared<AgentDefaults>(group);
    auto xpc = AgentXPC::create(std::move(parts));
    xpc->startListener();

    platform::XPCServiceConnection app(platform::BusAddress::at(bus->address()), AgentXPC::machServiceName);
    app.resume();
    auto proxy =
        app.remoteObjectProxy([&](const platform::XPCError& e) { state.SkipWithError(e.description().c_str()); });
    const auto suite = megabyteSuite();
    for (auto _ : state) {
        bool updated = false;
        proxy->updateSharedDefaultsWith(suite, [&](bool u, const std::string&) { updated = u; });
        if (!updated) state.SkipWithError("the push was not applied");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * textSize(suite)));
    state.counters["suite_bytes"] = static_cast<double>(textSize(suite));
    xpc->shutdown();
}
BENCHMARK(SuitePush1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The bus alone: the same push to an endpoint that replies at once (encoding, dbus-daemon, decoding).
class Acknowledger final : public platform::AgentCommunication, public platform::XPCListenerDelegate {
public:
    void registerClientWith(const std::string&, std::function<void()> reply) override { reply(); }
    void updateSharedDefaultsWith(PropertyDictionary, tw::platform::DefaultsUpdateReply reply) override {
        reply(true, {});
    }
    void updateGeoDefaults(std::function<void(std::optional<std::string>)> reply) override { reply(std::nullopt); }
    void agentState(std::function<void(std::string)> reply) override { reply("{}"); }
    void reloadCloud(std::function<void()> reply) override { reply(); }
    bool shouldAcceptNewConnection(const std::shared_ptr<platform::XPCConnection>& c) override {
        c->setExportedObject(self);
        return true;
    }
    std::weak_ptr<Acknowledger> self;
};

void SuiteTransfer1MB(benchmark::State& state) {
    std::string why;
    auto bus = tw::test::PrivateBus::start(&why);
    if (!bus) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto agent = std::make_shared<Acknowledger>();
    agent->self = agent;
    platform::XPCListener listener(platform::BusAddress::at(bus->address()), AgentXPC::machServiceName);
    listener.setDelegate(agent.get());
    listener.resume();
    platform::XPCServiceConnection app(platform::BusAddress::at(bus->address()), AgentXPC::machServiceName);
    app.resume();
    auto proxy =
        app.remoteObjectProxy([&](const platform::XPCError& e) { state.SkipWithError(e.description().c_str()); });
    const auto suite = megabyteSuite();
    for (auto _ : state)
        proxy->updateSharedDefaultsWith(suite, [](bool, const std::string&) {});
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * textSize(suite)));
}
BENCHMARK(SuiteTransfer1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // The daemon logs a line or two per push; keep them off the measurement.
    tw::oslog::forceStderr(true);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
