// The geo-IP service during an outage: a local stand-in that answers every request with 503, five addresses
// looked up steadily (as connections to them would), for a while in real time; once with failed lookups asked
// again at the next connection (no rests: what the service did before it learnt restraint), once as the daemon
// runs it. Prints the requests per address and the lines the log got, and their ratio.
//
// Usage: geo_outage_bench [seconds per run (60)] [lookups per address and second (2)]

#include "com_tarnwick_macos_agent_filter/filter/GeoIpService.h"
#include "platform/oslog/OSLog.h"
#include "tests/support/TrustingSession.h"
#include "tools/testservers/GeoIpTable.h"
#include "tools/testservers/HttpsTestServer.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace tw;

namespace {

struct Run {
    std::map<std::string, int> requests;
    int total = 0;
    int errorLines = 0;
    long lookups = 0;
};

Run outage(GeoIpService::Limits limits, double seconds, double perSecond) {
    testservers::HttpsTestServer server;
    if (!server.start()) {
        std::fprintf(stderr, "geo_outage_bench: %s\n", server.lastError().c_str());
        std::exit(1);
    }
    server.setReply(testservers::kLocationPath, testservers::Reply{503, "busy"});
    const auto dir = std::filesystem::temp_directory_path() / ("tarnwick-geooutage-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto suite = platform::DefaultsSuite::openFile(dir / "suite.json");

    std::atomic<int> errorLines{0};
    const auto token = oslog::addObserver([&](const oslog::Entry& e) {
        if (e.level == oslog::Level::error) ++errorLines;
    });
    Run run;
    {
        GeoIpService service(std::make_shared<GeoIpClient>(testing::sessionTrusting(server), server.baseURL()),
                             std::make_shared<GeoIpRepository>(suite), {"cn"}, limits);
        const std::vector<std::string> addresses = {"198.51.100.1", "198.51.100.2", "198.51.100.3", "203.0.113.4",
                                                    "203.0.113.5"};
        const auto step = std::chrono::duration<double>(1.0 / perSecond);
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
            for (const auto& a : addresses) {
                service.lookup(a);
                ++run.lookups;
            }
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
            std::this_thread::sleep_until(next);
        }
        // The requests under way end before the count.
        for (int i = 0; i < 500; ++i) {
            bool busy = false;
            for (const auto& a : addresses)
                busy = busy || service.isResolving(a);
            if (!busy) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    oslog::removeObserver(token);
    for (const auto& r : server.requests(testservers::kLocationPath)) {
        ++run.requests[r.param("ip").value_or("?")];
        ++run.total;
    }
    run.errorLines = errorLines;
    std::filesystem::remove_all(dir);
    return run;
}

void print(const char* name, const Run& run) {
    std::printf("%-34s %6ld lookups %6d requests %6d error lines  per address:", name, run.lookups, run.total,
                run.errorLines);
    for (const auto& [address, n] : run.requests)
        std::printf(" %s=%d", address.c_str(), n);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const double perSecond = argc > 2 ? std::atof(argv[2]) : 2.0;
    if (seconds <= 0 || perSecond <= 0) {
        std::fprintf(stderr, "usage: geo_outage_bench [seconds per run] [lookups per address and second]\n");
        return 2;
    }
    // Thousands of failure lines go to stderr; only the counts are of interest here.
    oslog::forceStderr(true);
    if (!std::freopen("/dev/null", "w", stderr)) std::perror("freopen");

    GeoIpService::Limits asBefore;
    asBefore.firstRest = asBefore.longestRest = std::chrono::seconds(0);
    asBefore.failuresBeforeServiceRest = static_cast<std::size_t>(-1);
    const Run before = outage(asBefore, seconds, perSecond);
    const Run now = outage(GeoIpService::Limits{}, seconds, perSecond);
    std::printf("failing geo-IP service, 5 addresses, %.0f lookups per address and second, %.0f s each:\n", perSecond,
                seconds);
    print("asked again at every connection", before);
    print("with rests (the daemon's)", now);
    if (now.total > 0) std::printf("requests, before / now: %.0f\n", double(before.total) / now.total);
    return 0;
}
