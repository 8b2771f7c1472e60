// HTTPS requests through one session to a loopback server.
//
//   Burst/N/places   N requests started at once on a session that runs at most `places` transfers at a time,
//                    until every completion has run (connections stay open between iterations)
//   Sequential       one request after another over the kept-alive connection

#include "platform/urlsession/URLSession.h"
#include "tools/testservers/HttpsTestServer.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

using tw::platform::URLRequest;
using tw::platform::URLResult;
using tw::platform::URLSession;
using tw::platform::URLSessionConfiguration;

namespace {

tw::testservers::HttpsTestServer& server() {
    static auto* s = [] {
        setenv("TARNWICK_LOG_STDERR", "1", 0);
        auto* created = new tw::testservers::HttpsTestServer();
        created->setReply("/ping", {200, "{}"});
        if (!created->start()) std::abort();
        return created;
    }();
    return *s;
}

URLRequest ping() {
    URLRequest r;
    r.url = server().baseURL() + "/ping";
    return r;
}

void Burst(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    URLSessionConfiguration configuration;
    configuration.caFile = server().caFile();
    configuration.maxConcurrentTransfers = static_cast<std::size_t>(state.range(1));
    URLSession session(configuration);
    std::int64_t failed = 0;
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable done;
        int left = count;
        for (int i = 0; i < count; ++i) {
            session.dataTask(ping(), [&](URLResult result) {
                std::lock_guard lock(mutex);
                if (!result) ++failed;
                if (--left == 0) done.notify_one();
            });
        }
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return left == 0; });
    }
    state.counters["failed"] = static_cast<double>(failed);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(Burst)->Args({64, 8})->Args({64, 32})->Unit(benchmark::kMillisecond)->UseRealTime();

void Sequential(benchmark::State& state) {
    URLSessionConfiguration configuration;
    configuration.caFile = server().caFile();
    URLSession session(configuration);
    for (auto _ : state) {
        auto result = session.send(ping());
        if (!result) state.SkipWithError("request failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Sequential)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
