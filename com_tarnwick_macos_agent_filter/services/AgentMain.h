#pragma once

// The filter daemon as one object: what com.tarnwick.macos.agent.filter's main() builds and runs.
//
// start() logs the start, publishes the device identity, reads the installation's configuration, builds the
// long-lived services over the app-group suite (settings snapshot, event log, allow and deny stores, blocked
// countries, geo log, geo-IP service, console reports), the decision engine, the IPC endpoint (which owns
// the bus name), the rules service, the console sync and the periodic timer, then the two providers (the
// data filter starts the listener and the timer, and loads the rules files when it first starts), and starts
// filtering when the filter configuration says so (or the command line forces it). From then on a change of
// the filter configuration file starts or stops the filter. Beside AgentCommunication the endpoint serves the
// filter manager (the configuration, for the apps) and the extension's identity (bundle identifier and versions,
// from its bundle's information, and a terminate method). stop() first cancels the daemon's transfers under
// way (and refuses new ones), so that nothing waits for the network; then it stops filtering (removing every
// firewall rule of ours), lets the refresh tasks under way end, closes the endpoint and writes what the
// services still hold.
//
// Without an installation configuration the daemon still filters by the rules files on disk, its lists and
// settings; rules downloads, the console sync and reports, and country blocking are then off (the log says
// so).
//
// Call start() and stop() from a thread in the network namespace to filter: the firewall commands, sockets
// and threads of the daemon are made there.

#include "base/Expected.h"
#include "com_tarnwick_macos_agent_filter/filter/EventNotifier.h"
#include "com_tarnwick_macos_agent_filter/filter/GeoLookup.h"
#include "platform/netext/FilterConfiguration.h"
#include "platform/xpc/BusAddress.h"

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tw {

struct AgentOptions {
    /// The daemon's own container group (its standard defaults and the filter configuration live there).
    static constexpr const char* kExtensionGroup = "Q3VN8KT2XW.com.tarnwick.macos.agent.filter";
    /// The suite of the daemon's own standard defaults.
    static constexpr const char* kStandardSuiteName = "com.tarnwick.macos.agent.filter";

    /// Filter from the start and for the whole run, whatever the filter configuration says.
    bool enableFilter = false;
    /// The first netfilter queue the flows are held on.
    std::uint16_t queueNumber = 4747;
    /// How many queues (each decided on a thread of its own); 0: one per processor the daemon may use, at
    /// most 8 (and no more than fit above queueNumber).
    std::uint16_t queueCount = 0;
    /// Find the process behind a flow from the kernel's connect-time record where BPF allows it; false:
    /// socket diagnostics and /proc only.
    bool bpfProcessLookup = true;
    /// The filter configuration file, and whether the command line named it.
    std::filesystem::path filterConfigurationPath = defaultFilterConfigurationPath();
    bool filterConfigurationGiven = false;
    /// Write debug lines to the log (off unless asked for: --debug or TARNWICK_LOG_DEBUG=1).
    bool debugLog = false;
    /// Print the usage and exit.
    bool help = false;
    /// Print the version and exit.
    bool version = false;
    /// The bus the endpoint owns its name on.
    platform::BusAddress bus = platform::BusAddress::fromEnvironment();

    /// <extension container>/FilterConfiguration.json.
    static std::filesystem::path defaultFilterConfigurationPath();

    /// The command line (without the program name): [--enable-filter] [--queue-num N] [--queues N] [--no-bpf]
    /// [--filter-config FILE] [--debug] [--help] [--version].
    static Expected<AgentOptions, std::string> parse(const std::vector<std::string>& arguments);
    static const char* usage();
    /// "com.tarnwick.macos.agent.filter <version> (build <build number>)" for this build.
    static std::string versionLine();
};

class AgentMain {
public:
    explicit AgentMain(AgentOptions options);
    /// Stops what still runs.
    ~AgentMain();
    AgentMain(const AgentMain&) = delete;
    AgentMain& operator=(const AgentMain&) = delete;

    /// Builds and starts everything (once). An error when another filter daemon holds the queue (nothing is
    /// started then), or when the filter was asked to run and could not start (the endpoint is then closed
    /// again).
    std::optional<std::string> start();

    /// Cancels the transfers under way, stops filtering, removes the firewall rules, closes the endpoint and
    /// writes what the services hold. Does not wait for the network. Safe to call twice.
    void stop();

    /// start(), then waits for one of `stopSignals` (blocked in every thread by the caller), then stop().
    /// The process's exit status.
    int run(const sigset_t& stopSignals);

    /// Re-reads the filter configuration and starts or stops filtering to match it; a configuration that differs
    /// from the one applied before is then announced to the apps (the filter manager's change signal).
    void applyFilterConfiguration();

    /// What the extension's terminate method (an app replacing this daemon by its bundled version) does: run()
    /// makes it stop the daemon as SIGTERM does. Must return at once.
    void setTerminateHandler(std::function<void()> handler);

    /// Whether the flow filter runs now.
    bool isFiltering() const;

private:
    struct Parts;

    void startFiltering(bool sockets, bool packets);
    void stopFiltering();
    /// Once, before the first flow: the connect-time record (BPF) where allowed, and says which way is used.
    void chooseProcessLookup();

    AgentOptions m_options;
    std::unique_ptr<Parts> m_parts;
    mutable std::mutex m_filterMutex; // start and stop of the providers, one at a time
    bool m_dataFilterRunning = false;
    bool m_packetFilterRunning = false;
    bool m_started = false;
    bool m_stopped = false;
    bool m_processLookupChosen = false;
    std::mutex m_terminateMutex;
    std::function<void()> m_terminate;
};

/// The block check's country lookup when the installation has no geo-IP service: never blocked.
class NoGeoLookup final : public GeoLookup {
public:
    GeoLookupResult lookup(const std::string& address) override;
};

/// The console reports when the installation has no console: each block is only logged.
class LogOnlyNotifier final : public EventNotifier {
public:
    void notifyEvent(ThreatType type, std::int64_t processId, const std::string& ipAddress,
                     const std::optional<std::string>& hostname, const std::string& processName, std::int64_t port,
                     const std::optional<GeoClass>& geo) override;
};

} // namespace tw
