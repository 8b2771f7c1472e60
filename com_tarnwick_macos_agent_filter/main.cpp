// The filter daemon: starts, logs, builds the providers, starts the filter when asked to, and on SIGTERM or
// SIGINT stops it again, removing its firewall rules.

#include "com_tarnwick_macos_agent_filter/filter/FilterDataProvider.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterPacketProvider.h"
#include "platform/netext/FlowMarks.h"
#include "platform/netext/FrameCapture.h"
#include "platform/oslog/OSLog.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>

using namespace tw;

namespace {

/// Until the decision engine is wired in here, every flow is allowed and nothing is recorded.
struct AllowEveryFlow : FlowDecisionSource {
    FlowProcess processDetails(const platform::FilterSocketFlow&) override { return {}; }
    FlowDecision evaluate(const platform::FilterSocketFlow&, const std::optional<std::string>&,
                          const FlowProcess&) override {
        return {};
    }
    std::vector<std::string> processWhiteList() override { return {}; }
    bool trainingMode() override { return false; }
};

void usage() {
    std::fprintf(stderr, "usage: com.tarnwick.macos.agent.filter [--enable-filter] [--queue-num N]\n"
                         "  --enable-filter   start filtering at once (the demo and tests; otherwise the filter\n"
                         "                    configuration decides)\n"
                         "  --queue-num N     the netfilter queue to use (default 4747)\n");
}

} // namespace

int main(int argc, char** argv) {
    bool enable = false;
    platform::FlowInterceptorOptions options;
    options.firewall.socketMark = platform::kExtensionSocketMark;
    options.firewall.rejectMark = platform::kRejectFlowMark;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--enable-filter") {
            enable = true;
        } else if (a == "--queue-num" && i + 1 < argc) {
            char* end = nullptr;
            long n = std::strtol(argv[++i], &end, 10);
            if (*end || n < 0 || n > 65535) {
                usage();
                return 2;
            }
            options.firewall.queueNumber = static_cast<std::uint16_t>(n);
        } else {
            usage();
            return 2;
        }
    }
    if (const char* e = std::getenv("TARNWICK_LOG_STDERR"); e && std::strcmp(e, "1") == 0) oslog::forceStderr(true);
    oslog::setDefaultSubsystem("com.tarnwick.macos.agent.filter");

    // Signals are taken by sigwait on the main thread only; every thread started below inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    oslog::defaultLog().notice("Agent: Tarnwick Starting Agent");

    platform::FrameCapture capture;
    FilterPacketProvider packetProvider(&capture);
    platform::FlowInterceptor interceptor(options);
    // Frames already captured are processed before a flow is decided.
    interceptor.setBeforeDecide([&capture] { capture.drain(); });
    AllowEveryFlow decisions;
    FilterProviderServices services;
    FilterDataProvider dataProvider(interceptor, decisions, services);

    bool failed = false;
    if (enable) {
        packetProvider.startFilter(nullptr);
        dataProvider.startFilter([&failed](std::optional<std::string> error) { failed = error.has_value(); });
    }
    if (failed) {
        packetProvider.stopFilter(nullptr);
        return 1;
    }

    int signal = 0;
    sigwait(&stopSignals, &signal);
    oslog::defaultLog().notice("Agent: Stopping on signal %{public}@", signal);
    if (isFilterActive) dataProvider.stopFilter(nullptr);
    packetProvider.stopFilter(nullptr);
    interceptor.stop();
    oslog::defaultLog().notice("Agent: Stopped");
    return 0;
}
