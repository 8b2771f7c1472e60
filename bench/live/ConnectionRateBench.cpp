// Connection setup rate to a server in a peer namespace, with no filter and through the filter (netfilter
// queue, frame-capture drain, name-cache lookup, provider, verdict), alternating in one run; prints both
// rates and their ratio. Needs root. Usage: connection_rate_bench [connections-per-round] [rounds]

#include "com_tarnwick_macos_agent_filter/filter/FilterDataProvider.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterPacketProvider.h"
#include "platform/netext/FlowMarks.h"
#include "platform/netext/FrameCapture.h"
#include "platform/oslog/OSLog.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/TcpProbe.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tw;
using namespace tw::testing;

namespace {

struct AllowAll : FlowDecisionSource {
    FlowProcess processDetails(const platform::FilterSocketFlow&) override { return {}; }
    FlowDecision evaluate(const platform::FilterSocketFlow&, const std::optional<std::string>&,
                          const FlowProcess&) override {
        return {};
    }
    std::vector<std::string> processWhiteList() override { return {}; }
    bool trainingMode() override { return false; }
};

/// Connects and resets `n` connections one after another; returns connections per second.
double connectRate(int n, const std::string& address, std::uint16_t port) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &dst.sin_addr);
    auto start = std::chrono::steady_clock::now();
    int ok = 0;
    for (int i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) ++ok;
        linger l{1, 0}; // reset on close: no TIME_WAIT to run out of ports
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (ok != n) std::fprintf(stderr, "only %d of %d connections succeeded\n", ok, n);
    return n / seconds;
}

} // namespace

int main(int argc, char** argv) {
    int perRound = argc > 1 ? std::atoi(argv[1]) : 2000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (auto why = NetnsPair::unavailableReason()) {
        std::fprintf(stderr, "connection_rate_bench: %s\n", why->c_str());
        return 1;
    }
    oslog::forceStderr(true);
    NetnsPair pair("bench");
    if (!pair.ok()) {
        std::fprintf(stderr, "connection_rate_bench: %s\n", pair.error().c_str());
        return 1;
    }
    const std::string server = "203.0.113.10";
    pair.addPeerAddress(server);
    TcpServer listener(server, 8080, pair.peer());
    EnterNetns inClient(pair.client());

    platform::FrameCapture capture;
    DNSQuery queries;
    DNSCacheService cache;
    FilterPacketProvider packets(&capture, queries, cache);
    platform::FlowInterceptorOptions options;
    options.firewall = {"TW_BENCH_OUT", 4749, platform::kExtensionSocketMark, platform::kRejectFlowMark, true};
    platform::FlowInterceptor interceptor(options);
    interceptor.setBeforeDecide([&] { capture.drain(); });
    AllowAll decisions;
    FilterProviderServices services;
    FilterDataProvider provider(interceptor, decisions, services, cache);
    for (int i = 0; i < 1000; ++i) cache.store("h" + std::to_string(i), {"198.51.100." + std::to_string(i % 250)});

    connectRate(200, server, 8080); // warm up
    double plain = 0, filtered = 0;
    for (int r = 0; r < rounds; ++r) {
        plain += connectRate(perRound, server, 8080);
        packets.startFilter(nullptr);
        provider.startFilter(nullptr);
        filtered += connectRate(perRound, server, 8080);
        provider.stopFilter(nullptr);
        packets.stopFilter(nullptr);
        for (int i = 0; i < 1000; ++i) cache.store("h" + std::to_string(i), {"198.51.100." + std::to_string(i % 250)});
    }
    plain /= rounds;
    filtered /= rounds;
    std::printf("connections/s without filter: %.0f\n", plain);
    std::printf("connections/s through filter: %.0f\n", filtered);
    std::printf("ratio (filtered / unfiltered): %.2f\n", filtered / plain);
    std::printf("added per connection: %.1f us\n", (1e6 / filtered) - (1e6 / plain));
    return 0;
}
