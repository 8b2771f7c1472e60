// What country blocking adds to a connection's setup, through the real netfilter queue, provider, decision engine
// and geo-IP service (its stand-in on the client namespace's loopback, answering after --delay ms), the modes
// interleaved in rounds so that a loaded machine weighs on each alike:
//
//   geo off      no country blocked: a named public address (never looked up)
//   located      China blocked; the address located in Britain and remembered as harmless (every later flow)
//   local        China blocked; a named private address (never looked up)
//   held         China blocked; each flow to a fresh address not located yet: it waits for the lookup (Britain)
//   lookup       the stand-in's answer to the geo-IP client alone, no flow: the floor under "held"
//
// Prints the median and 90th percentile of each, and each mode's difference to "geo off". Needs root.
//
// Usage: geo_hold_bench [rounds (5)] [connections per mode and round (40)] [--delay MS (0)]

#include "com_tarnwick_macos_agent_filter/filter/FilterDataProvider.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterEngine.h"
#include "com_tarnwick_macos_agent_filter/filter/GeoIpService.h"
#include "platform/netext/FlowMarks.h"
#include "platform/oslog/OSLog.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/TcpProbe.h"
#include "tests/support/TrustingSession.h"
#include "tools/testservers/GeoIpTable.h"
#include "tools/testservers/HttpsTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

using namespace tw;
using namespace tw::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kPort = 8080;
const std::string kLocated = "203.0.113.10";
const std::string kLocal = "10.77.0.10";
const std::string kOpen = "203.0.113.11";

/// Fresh addresses for held flows, one per connection.
std::string heldAddress(int i) {
    return "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(1 + i % 250);
}

/// One blocking connection from this thread's namespace; its setup time in microseconds, or -1 when it failed.
double connectMicros(const std::string& address) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const auto start = Clock::now();
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    return ok ? micros : -1;
}

struct Samples {
    std::vector<double> values;
    int failed = 0;
    void add(double v) {
        if (v < 0) {
            ++failed;
        } else {
            values.push_back(v);
        }
    }
    double percentile(double p) {
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
    }
};

struct CountingNotifier : EventNotifier {
    void notifyEvent(ThreatType, std::int64_t, const std::string&, const std::optional<std::string>&,
                     const std::string&, std::int64_t, const std::optional<GeoClass>&) override {}
};

} // namespace

int main(int argc, char** argv) {
    int rounds = 5, perRound = 40, delayMs = 0;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--delay") == 0 && i + 1 < argc) {
            delayMs = std::atoi(argv[++i]);
        } else {
            positional.emplace_back(argv[i]);
        }
    }
    if (positional.size() > 0) rounds = std::max(1, std::atoi(positional[0].c_str()));
    if (positional.size() > 1) perRound = std::max(1, std::atoi(positional[1].c_str()));
    const int heldTotal = rounds * perRound;
    if (heldTotal > 1000) {
        std::fprintf(stderr, "geo_hold_bench: at most 1000 held connections (rounds x connections)\n");
        return 1;
    }
    if (auto why = NetnsPair::unavailableReason()) {
        std::fprintf(stderr, "geo_hold_bench: %s\n", why->c_str());
        return 1;
    }
    oslog::forceStderr(true);
    NetnsPair pair("geohold");
    if (!pair.ok()) {
        std::fprintf(stderr, "geo_hold_bench: %s\n", pair.error().c_str());
        return 1;
    }
    for (const auto& a : {kLocated, kLocal, kOpen})
        pair.addPeerAddress(a);
    for (int i = 0; i < heldTotal; ++i)
        pair.addPeerAddress(heldAddress(i));
    TcpServer server("0.0.0.0", kPort, pair.peer());
    if (!server.ok()) {
        std::fprintf(stderr, "geo_hold_bench: cannot listen on the peer side\n");
        return 1;
    }
    EnterNetns inClient(pair.client());
    // Neighbour discovery on the fresh link costs the very first connection; not ours to measure.
    connectMicros(kOpen);

    testservers::HttpsTestServer geoServer;
    if (!geoServer.start()) {
        std::fprintf(stderr, "geo_hold_bench: %s\n", geoServer.lastError().c_str());
        return 1;
    }
    const testservers::Location britain{"GB", "United Kingdom", "England", "London", 51.5, -0.12};
    geoServer.setHandler(testservers::kLocationPath, [&](const testservers::RecordedRequest& r) {
        testservers::Reply reply{200, testservers::locationAnswer(r.param("ip").value_or(""), britain)};
        reply.delay = std::chrono::milliseconds(delayMs);
        return reply;
    });
    const auto dir = std::filesystem::temp_directory_path() / ("tarnwick-geohold-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto suite = platform::DefaultsSuite::openFile(dir / "suite.json");
    auto client = std::make_shared<GeoIpClient>(sessionTrusting(geoServer), geoServer.baseURL());
    GeoIpService geo(client, std::make_shared<GeoIpRepository>(suite), {});
    CountingNotifier notifier;
    FilterEngine engine(geo, notifier, [] { return std::make_shared<const AgentDefaultsSnapshot>(); });

    DNSCacheService names;
    names.store("located.example", {kLocated});
    names.store("local.example", {kLocal});
    names.store("open.example", {kOpen});
    for (int i = 0; i < heldTotal; ++i)
        names.store("held" + std::to_string(i) + ".example", {heldAddress(i)});

    platform::FlowInterceptorOptions options;
    options.firewall = {"TW_GEO_BENCH", 4751, platform::kExtensionSocketMark, platform::kRejectFlowMark, true, 1};
    options.pauseLimit = std::chrono::seconds(4);
    platform::FlowInterceptor interceptor(options);
    FilterProviderServices services;
    FilterDataProvider provider(interceptor, engine, services, names);
    provider.startFilter(nullptr);

    // The located address is looked up once, before any measurement.
    geo.setBlockedCountries({"cn"});
    connectMicros(kLocated);

    std::map<std::string, Samples> samples;
    const char* order[] = {"geo off", "located", "local", "held", "lookup"};
    int nextHeld = 0;
    for (int r = 0; r < rounds; ++r) {
        for (const char* mode : order) {
            const std::string m = mode;
            geo.setBlockedCountries(m == "geo off" ? std::set<std::string>{} : std::set<std::string>{"cn"});
            for (int i = 0; i < perRound; ++i) {
                if (m == "geo off") {
                    samples[m].add(connectMicros(kOpen));
                } else if (m == "located") {
                    samples[m].add(connectMicros(kLocated));
                } else if (m == "local") {
                    samples[m].add(connectMicros(kLocal));
                } else if (m == "held") {
                    samples[m].add(connectMicros(heldAddress(nextHeld++)));
                } else {
                    std::promise<double> done;
                    const auto start = Clock::now();
                    client->fetchLocation(heldAddress(i), [&](Expected<LocationResponse, NetworkingError> got) {
                        done.set_value(got ? std::chrono::duration<double, std::micro>(Clock::now() - start).count()
                                           : -1);
                    });
                    samples[m].add(done.get_future().get());
                }
            }
        }
    }
    provider.stopFilter(nullptr);
    const auto holds = provider.locationHolds().counters();
    std::filesystem::remove_all(dir);

    std::printf("geo-IP stand-in answers after %d ms; %d rounds of %d connections per mode\n", delayMs, rounds,
                perRound);
    std::printf("%-10s %12s %12s %16s %8s\n", "mode", "median us", "p90 us", "median - geo off", "failed");
    const double base = samples["geo off"].percentile(0.5);
    for (const char* mode : order) {
        Samples& s = samples[mode];
        const double median = s.percentile(0.5);
        std::printf("%-10s %12.0f %12.0f %16.0f %8d\n", mode, median, s.percentile(0.9),
                    std::strcmp(mode, "lookup") == 0 ? 0.0 : median - base, s.failed);
    }
    std::printf("held flows: %llu held, %llu decided when their lookup ended, %llu ran out\n",
                static_cast<unsigned long long>(holds.held), static_cast<unsigned long long>(holds.resolved),
                static_cast<unsigned long long>(holds.ranOut));
    return 0;
}
