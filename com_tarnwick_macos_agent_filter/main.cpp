// The filter daemon's process entry: reads the command line, sets up the log, and runs the daemon until
// SIGTERM or SIGINT (see services/AgentMain.h for what it builds and how it stops).

#include "com_tarnwick_macos_agent_filter/services/AgentMain.h"
#include "platform/netext/FirewallRules.h"
#include "platform/oslog/OSLog.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <pthread.h>

int main(int argc, char** argv) {
    // Every queue, capture and transfer thread would otherwise get an allocator arena of its own, and each
    // arena keeps the freed memory of the last burst of connections: two arenas hold the resident size to what
    // the daemon uses. Set before any thread is started.
    mallopt(M_ARENA_MAX, 2);
    auto options = tw::AgentOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        std::fprintf(stderr, "com.tarnwick.macos.agent.filter: %s\n%s", options.error().c_str(),
                     tw::AgentOptions::usage());
        return 2;
    }
    if (options->help) {
        std::fputs(tw::AgentOptions::usage(), stdout);
        return 0;
    }
    if (options->version) {
        std::puts(tw::AgentOptions::versionLine().c_str());
        return 0;
    }
    if (const char* e = std::getenv("TARNWICK_LOG_STDERR"); e && std::strcmp(e, "1") == 0) tw::oslog::forceStderr(true);
    // Debug lines only when asked for; every other level goes to the journal with its own priority.
    const char* debug = std::getenv("TARNWICK_LOG_DEBUG");
    if (!options->debugLog && !(debug && std::strcmp(debug, "1") == 0))
        tw::oslog::setMinimumLevel(tw::oslog::Level::info);
    tw::oslog::setDefaultSubsystem("com.tarnwick.macos.agent.filter");

    // Without it every later step (the firewall rules, the queue, the process records) would fail one by one,
    // each with a message of its own: say what is missing before any of them.
    if (!tw::platform::mayAdministerNetwork()) {
        constexpr const char* kWhy = "the filter daemon needs root (or the CAP_NET_ADMIN capability) to install its "
                                     "firewall rules and take the netfilter queue";
        std::fprintf(stderr, "com.tarnwick.macos.agent.filter: %s\n", kWhy);
        tw::oslog::defaultLog().error("Agent: Cannot start: %{public}s", kWhy);
        return 1;
    }

    // The stop signals are taken by sigwait on the main thread only; every thread started later inherits
    // the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    tw::AgentMain agent(std::move(*options));
    return agent.run(stopSignals);
}
