#include "com_tarnwick_macos_agent_filter/services/AgentMain.h"

#include "com_tarnwick_macos_agent_filter/filter/AgentGeoRules.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterDataProvider.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterEngine.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterPacketProvider.h"
#include "com_tarnwick_macos_agent_filter/filter/GeoIpRepository.h"
#include "com_tarnwick_macos_agent_filter/filter/GeoIpService.h"
#include "com_tarnwick_macos_agent_filter/services/AgentAllowDenyBase.h"
#include "com_tarnwick_macos_agent_filter/services/AgentFilterManager.h"
#include "com_tarnwick_macos_agent_filter/services/AgentFilterServices.h"
#include "com_tarnwick_macos_agent_filter/services/AgentTimerService.h"
#include "com_tarnwick_macos_agent_filter/services/AgentXPC.h"
#include "com_tarnwick_macos_agent_filter/services/CloudService.h"
#include "com_tarnwick_macos_agent_filter/services/EventService.h"
#include "com_tarnwick_macos_agent_filter/services/NotifyService.h"
#include "com_tarnwick_macos_agent_filter/services/RulesService.h"
#include "platform/bundle/Bundle.h"
#include "platform/config/InstallationConfig.h"
#include "platform/filtermanager/FilterManagerService.h"
#include "platform/defaults/DefaultsSuite.h"
#include "platform/netext/FlowInterceptor.h"
#include "platform/netext/FlowMarks.h"
#include "platform/netext/FrameCapture.h"
#include "platform/netext/QueueHolder.h"
#include "platform/process/FlowOwnerMap.h"
#include "platform/oslog/OSLog.h"
#include "platform/sysext/SystemExtensionService.h"
#include "platform/urlsession/URLSession.h"
#include "shared/AgentDefaults.h"
#include "shared/NetworkManager.h"
#include "shared/SerialNumber.h"

#include <algorithm>
#include <cstdlib>
#include <signal.h>
#include <unistd.h>

#ifndef TARNWICK_VERSION
// Used by ownIdentity() when the build defines no version and the bundle's information has none
// either.
#define TARNWICK_VERSION "0"
#endif
#ifndef TARNWICK_BUILD
#define TARNWICK_BUILD "0"
#endif

namespace tw {

namespace {

const oslog::Logger& log() {
    return oslog::defaultLog();
}

/// "process N", or the socket's port when the process holding it cannot be found.
std::string holderText(const platform::QueueHolder& holder) {
    if (holder.processId) return "process " + std::to_string(*holder.processId);
    return "an unknown process, netlink port " + std::to_string(holder.portId);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Options

std::filesystem::path AgentOptions::defaultFilterConfigurationPath() {
    // The same group and container role as the standard defaults suite that start() opens, so both
    // live in the extension's container.
    return platform::containerDirectory(kExtensionGroup, platform::ContainerRole::extension) /
           platform::FilterConfiguration::kFileName;
}

// The limits quoted here are enforced in parse() and the fallback queue count is chosen in
// start(); a change there needs a change to this text.
const char* AgentOptions::usage() {
    return "usage: com.tarnwick.macos.agent.filter [--enable-filter] [--queue-num N] [--queues N] [--no-bpf]\n"
           "                                       [--filter-config FILE] [--debug] [--help]\n"
           "  --enable-filter       filter from the start, whatever the filter configuration says (the demo and\n"
           "                        tests)\n"
           "  --queue-num N         the first netfilter queue to hold flows on (default 4747)\n"
           "  --queues N            how many queues, each decided on a thread of its own (1-64; default: one\n"
           "                        per processor the daemon may use, at most 8)\n"
           "  --no-bpf              find the process behind a flow by socket diagnostics and /proc only, not\n"
           "                        from the kernel's connect-time record\n"
           "  --filter-config FILE  the filter configuration file (default: FilterConfiguration.json in the\n"
           "                        extension's container)\n"
           "  --debug               write debug lines to the log too (also TARNWICK_LOG_DEBUG=1)\n"
           "  --help                print this and exit\n";
}

// Goes through the arguments once from left to right, so a repeated option keeps its last value,
// and the first bad argument ends the parse with an error. An option that needs a value but comes
// last fails its hasValue test and falls through to the final branch, which reports it as
// incomplete.
Expected<AgentOptions, std::string> AgentOptions::parse(const std::vector<std::string>& arguments) {
    AgentOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (a == "--enable-filter") {
            options.enableFilter = true;
        } else if (a == "--debug") {
            options.debugLog = true;
        } else if (a == "--help" || a == "-h") {
            options.help = true;
        } else if (a == "--queue-num" && hasValue) {
            // Advancing i consumes the value, so the loop does not read it again as an option.
            // Whatever follows is taken: in "--queue-num --debug" the text "--debug" is the value,
            // and it is refused as a number.
            const std::string& text = arguments[++i];
            char* end = nullptr;
            errno = 0;
            long n = std::strtol(text.c_str(), &end, 10);
            // Each test catches a different case: *end finds trailing text as in "12x", errno
            // finds a number too large for long, and the range test keeps the cast to 16 bits
            // exact. Empty text needs its own test, since strtol would return 0 with *end already
            // at the terminator.
            if (text.empty() || *end || errno || n < 0 || n > 65535)
                return unexpected("--queue-num: " + text + " is not a queue number (0-65535)");
            options.queueNumber = static_cast<std::uint16_t>(n);
        } else if (a == "--queues" && hasValue) {
            const std::string& text = arguments[++i];
            char* end = nullptr;
            errno = 0;
            long n = std::strtol(text.c_str(), &end, 10);
            // Zero is refused because a queueCount of 0 stands for "not given", both in the check
            // after the loop and in start().
            if (text.empty() || *end || errno || n < 1 || n > 64)
                return unexpected("--queues: " + text + " is not a number of queues (1-64)");
            options.queueCount = static_cast<std::uint16_t>(n);
        } else if (a == "--no-bpf") {
            options.bpfProcessLookup = false;
        } else if (a == "--filter-config" && hasValue) {
            options.filterConfigurationPath = arguments[++i];
            options.filterConfigurationGiven = true;
            if (options.filterConfigurationPath.empty()) return unexpected(std::string("--filter-config: no file"));
        } else {
            return unexpected("unknown or incomplete argument: " + a);
        }
    }
    // Checked after the loop because the two options may come in either order. The last queue is
    // first + count - 1: 65530 with 6 queues ends at 65535 and passes, while 7 would reach 65536
    // and is refused. The sum is computed as int, so it cannot wrap at 16 bits.
    if (options.queueCount != 0 && options.queueNumber + options.queueCount - 1 > 65535)
        return unexpected("--queues: " + std::to_string(options.queueCount) + " queues from " +
                          std::to_string(options.queueNumber) + " go past queue 65535");
    return options;
}

// ---------------------------------------------------------------------------------------------------------
// Stand-ins for an installation without configuration

GeoLookupResult NoGeoLookup::lookup(const std::string& address) {
    // The answer has a BlockedClass with only the address set by this method, so a caller finds an
    // object there rather than a null pointer, but no location.
    GeoLookupResult result;
    result.blockedClass = std::make_shared<BlockedClass>();
    result.blockedClass->ipAddress = address;
    return result;
}

// Takes the place of the console report and only writes a log line. A missing host name is logged
// as empty text, and the location is ignored.
void LogOnlyNotifier::notifyEvent(ThreatType type, std::int64_t processId, const std::string& ipAddress,
                                  const std::optional<std::string>& hostname, const std::string& processName,
                                  std::int64_t port, const std::optional<GeoClass>&) {
    log().info("Agent: => Block not reported (no console configured): %{public}@ %{public}@ %{public}@:%ld by "
               "%{public}@ (%ld)",
               title(type), hostname.value_or(""), ipAddress, port, processName, processId);
}

// ---------------------------------------------------------------------------------------------------------
// The daemon

struct AgentMain::Parts {
    // Used by the services that talk to the network; stop() cancels it before anything else.
    std::shared_ptr<platform::URLSession> session;
    std::optional<platform::InstallationConfig> config;

    std::shared_ptr<platform::DefaultsSuite> groupDefaults;
    std::shared_ptr<platform::DefaultsSuite> standardDefaults;
    std::shared_ptr<AgentDefaults> settings;
    std::shared_ptr<EventService> events;
    std::shared_ptr<AgentDenyRules> denyRules;
    std::shared_ptr<AgentAllowRules> allowRules;
    std::shared_ptr<AgentGeoRules> geoRules;
    std::shared_ptr<GeoIpRepository> geoRepository;

    // The country lookup and the console reports: the real services, or the stand-ins without configuration.
    std::shared_ptr<GeoIpService> geoService;
    std::shared_ptr<NotifyService> notifyService;
    NoGeoLookup noGeo;
    LogOnlyNotifier logOnly;

    // Built with references to the location lookup and the notifier, and reached by raw pointer
    // from the endpoint's and the cloud service's callbacks. It must therefore go after those
    // callbacks and before the lookup and the notifier, which is the order stop() keeps.
    std::unique_ptr<FilterEngine> engine;
    // The senders among the services reach it through weak pointers, so their callbacks do not
    // keep it alive.
    std::shared_ptr<AgentXPC> xpc;
    std::shared_ptr<RulesService> rules;
    std::shared_ptr<CloudService> cloud; // none without a console
    std::shared_ptr<AgentTimerService> timer;
    std::unique_ptr<AgentFilterServices> services;

    // The packet provider and the interceptor's hook hold raw pointers to this, so it has to
    // outlive both.
    std::unique_ptr<platform::FrameCapture> capture;
    std::unique_ptr<FilterPacketProvider> packetProvider;
    std::unique_ptr<platform::FlowInterceptor> interceptor;
    std::unique_ptr<FilterDataProvider> dataProvider;
    // Stays null when the filter is enabled from the command line, because the file is not
    // followed then.
    std::unique_ptr<platform::FilterConfigurationMonitor> monitor;
    std::shared_ptr<const platform::FlowOwnerMap> flowOwners; // none: BPF off or unavailable

    // Served beside the endpoint: the filter configuration for the apps, and who this daemon is.
    std::shared_ptr<platform::FilterManagerService> filterManager;
    std::shared_ptr<platform::SystemExtensionService> identity;
    /// The configuration applied last; a different one is announced once it is applied.
    std::optional<platform::FilterConfiguration> applied;
};

namespace {

/// This daemon's identity: its bundle's information when it runs from its bundle, else this build's.
platform::SystemExtensionProperties ownIdentity() {
    // Each value is looked up separately, so a bundle that lacks just one of them still supplies
    // the others.
    const auto& bundle = platform::Bundle::main();
    platform::SystemExtensionProperties own;
    own.bundleIdentifier = bundle.bundleIdentifier().value_or("com.tarnwick.macos.agent.filter");
    own.bundleShortVersion = bundle.stringForInfoKey("CFBundleShortVersionString").value_or(TARNWICK_VERSION);
    own.bundleVersion = bundle.stringForInfoKey("CFBundleVersion").value_or(TARNWICK_BUILD);
    own.url = bundle.bundlePath();
    own.isEnabled = true;
    return own;
}

} // namespace

// Only allocates the empty Parts; the services are built in start(), which can therefore report
// why it failed.
AgentMain::AgentMain(AgentOptions options) : m_options(std::move(options)), m_parts(std::make_unique<Parts>()) {}

// Does nothing if start() never got past its queue check, and returns early if stop() has already
// run.
AgentMain::~AgentMain() {
    stop();
}

// Tells of the data filter alone; the packet filter may be running while this is false.
bool AgentMain::isFiltering() const {
    std::lock_guard lock(m_filterMutex);
    return m_dataFilterRunning;
}

// Returns nothing on success and a reason on failure. A second call returns at once without
// building anything, and since stop() does not clear m_started, an instance goes through its life
// only once.
std::optional<std::string> AgentMain::start() {
    if (m_started) return std::nullopt;
    // One daemon filters a queue: a second one would fight the first for every flow (and be refused the queue).
    if (auto holder = platform::netfilterQueueHolder(m_options.queueNumber)) {
        const std::string who = holderText(*holder);
        log().error("Agent: Another filter daemon (%{public}@) holds the queue %{public}@: not starting", who,
                    m_options.queueNumber);
        return "another filter daemon (" + who + ") holds the queue " + std::to_string(m_options.queueNumber);
    }
    // Set only after the queue check, so that a refused start leaves stop() and the destructor
    // with nothing to undo and start() may be tried again.
    m_started = true;
    Parts& p = *m_parts;

    log().notice("Agent: Tarnwick Starting Agent");
    SerialNumber::publishDeviceIdentity();
    NetworkManager::shared(); // the connectivity monitor runs from the start

    // The installation's configuration: the update server, the console and the geo-IP service.
    if (auto config = platform::InstallationConfig::loadDefault()) {
        p.config = *config;
        p.session = std::make_shared<platform::URLSession>(platform::URLSessionConfiguration::forExtension(*config));
    } else {
        if (config.error().missing) {
            // A plain installation: filtering by the rules files on disk and the lists is all there is to do.
            log().notice("Agent: No installation configuration (%{public}@): filtering with the rules files on "
                         "disk and the lists; rules downloads, console sync and reports and country blocking are off",
                         config.error().message());
        } else {
            // A configuration that is there but broken is a fault for an administrator to mend, not the plain
            // state.
            log().error("Agent: The installation configuration is invalid (%{public}@): filtering with the rules "
                        "files on disk and the lists; rules downloads, console sync and reports and country "
                        "blocking are off until it is mended",
                        config.error().message());
        }
        platform::URLSessionConfiguration sessionConfig;
        // The interceptor's firewall options below get the same mark; the two must agree for the
        // firewall rules to recognise the daemon's own connections.
        sessionConfig.socketMark = platform::kExtensionSocketMark;
        p.session = std::make_shared<platform::URLSession>(sessionConfig);
    }
    platform::URLSession::installShared(p.session);

    // The app-group suite and the services over it. The stores and the blocked countries may rewrite their
    // lists as they load, so the settings snapshot is read after them.
    p.groupDefaults = platform::DefaultsSuite::open(AgentDefaults::kSuiteName, AgentDefaults::kSuiteName,
                                                    platform::ContainerRole::extension);
    if (!p.groupDefaults) log().fault("Agent: cannot open the defaults suite %{public}s", AgentDefaults::kSuiteName);
    p.standardDefaults = platform::DefaultsSuite::open(AgentOptions::kStandardSuiteName, AgentOptions::kExtensionGroup,
                                                       platform::ContainerRole::extension);
    p.events = std::make_shared<EventService>(p.groupDefaults);
    EventService::installShared(p.events);
    p.denyRules = std::make_shared<AgentDenyRules>(p.groupDefaults);
    AgentDenyRules::installShared(p.denyRules);
    // Takes the deny rules as an argument, so these have to be built first.
    p.allowRules = std::make_shared<AgentAllowRules>(p.groupDefaults, p.denyRules);
    AgentAllowRules::installShared(p.allowRules);
    p.geoRules = std::make_shared<AgentGeoRules>(p.groupDefaults);
    AgentGeoRules::installShared(p.geoRules);
    p.settings = std::make_shared<AgentDefaults>(p.groupDefaults);
    AgentDefaults::installShared(p.settings);
    p.geoRepository = std::make_shared<GeoIpRepository>(p.groupDefaults);
    GeoIpRepository::installShared(p.geoRepository);

    GeoLookup* geo = &p.noGeo;
    EventNotifier* notifier = &p.logOnly;
    if (p.config) {
        p.geoService = GeoIpService::make(*p.config, p.session);
        GeoIpService::installShared(p.geoService);
        geo = p.geoService.get();
        p.notifyService = NotifyService::make(*p.config, p.session);
        NotifyService::installShared(p.notifyService);
        notifier = p.notifyService.get();
    }
    auto settings = p.settings;
    // The engine gets a function rather than a copy of the settings, so a snapshot is taken at the
    // time of each call. The lambda shares ownership of the settings and does not depend on Parts.
    p.engine = std::make_unique<FilterEngine>(*geo, *notifier, [settings] { return settings->snapshot(); });

    // The IPC endpoint, wired to the objects that its operations reach. The rules service and the timer come
    // after it (they send through it); its hooks find them when they are called.
    AgentXPC::Parts xpcParts;
    xpcParts.bus = m_options.bus;
    p.filterManager = std::make_shared<platform::FilterManagerService>(
        std::make_shared<AgentFilterManager>(m_options.filterConfigurationPath));
    // The handler is looked up when the request comes, so one set after start() is still used. It
    // is copied under the lock and called outside it, so a handler that itself calls
    // setTerminateHandler() does not deadlock.
    p.identity = std::make_shared<platform::SystemExtensionService>(ownIdentity(), [this] {
        std::function<void()> terminate;
        {
            std::lock_guard lock(m_terminateMutex);
            terminate = m_terminate;
        }
        log().notice("Agent: Terminating to be replaced");
        if (terminate) terminate();
    });
    log().notice("Agent: Extension %{public}@ version %{public}@ (%{public}@)", ownIdentity().bundleIdentifier,
                 ownIdentity().bundleShortVersion, ownIdentity().bundleVersion);
    // The callback holds a share of the service, which keeps it alive for as long as the endpoint
    // keeps the callback.
    xpcParts.objects.push_back(
        [service = p.filterManager](sdbus::IConnection& connection) { return service->exportOn(connection); });
    xpcParts.objects.push_back(
        [service = p.identity](sdbus::IConnection& connection) { return service->exportOn(connection); });
    xpcParts.groupDefaults = p.groupDefaults;
    xpcParts.standardDefaults = p.standardDefaults;
    xpcParts.events = p.events;
    xpcParts.allowRules = p.allowRules;
    xpcParts.denyRules = p.denyRules;
    xpcParts.settings = p.settings;
    auto& hooks = xpcParts.hooks;
    // A raw pointer, so the hooks that capture it must not run once the engine is gone; stop()
    // shuts the endpoint down and releases it first.
    FilterEngine* engine = p.engine.get();
    hooks.loadGeoDataString = [repository = p.geoRepository] { return repository->loadGeoDataString(); };
    hooks.clearVerdictCaches = [engine] { engine->clearVerdictCaches(); };
    hooks.reloadGeoRules = [rules = p.geoRules] { rules->loadGeoRules(); };
    // Without a geo-IP service the hook is left empty, and setting blocked countries is not
    // offered to the endpoint.
    if (p.geoService) {
        hooks.setBlockedCountries = [service = p.geoService](const std::set<std::string>& codes) {
            service->setBlockedCountries(codes);
        };
    }
    // Captures Parts by reference because p.rules is still null here. Until the rules service has
    // been built further down, the answer is false.
    hooks.rulesInitialized = [&p] { return p.rules && p.rules->rulesInitialized(); };
    hooks.startCloudReload = [&p] {
        if (p.timer) p.timer->startCloudReload();
    };
    p.xpc = AgentXPC::create(std::move(xpcParts));
    AgentXPC::installShared(p.xpc);
    // Once the endpoint has gone, lock() gives null and the call does nothing, so a refresh task
    // that ends late cannot reach a destroyed endpoint.
    auto sendDefaultsToClient = [xpc = std::weak_ptr<AgentXPC>(p.xpc)] {
        if (auto endpoint = xpc.lock()) endpoint->sendDefaultsToClient();
    };

    // The rules files (from the update server, or as they are on disk when there is none), the console's
    // settings and the periodic refresh of both.
    if (p.config) {
        p.rules = RulesService::make(*p.config, p.session, *p.engine, sendDefaultsToClient);
        CloudService::Parts cloudParts;
        cloudParts.session = p.session;
        cloudParts.consoleURL = p.config->consoleURL;
        cloudParts.tenantId = p.config->tenantId;
        cloudParts.allowRules = p.allowRules;
        cloudParts.denyRules = p.denyRules;
        cloudParts.geoRules = p.geoRules;
        cloudParts.settings = p.settings;
        cloudParts.clearVerdictCaches = [engine] { engine->clearVerdictCaches(); };
        // The service needs no null test here, because it was made above under the same condition,
        // that there is a configuration.
        cloudParts.setBlockedCountries = [service = p.geoService](const std::set<std::string>& codes) {
            service->setBlockedCountries(codes);
        };
        cloudParts.sendDefaultsToClient = sendDefaultsToClient;
        cloudParts.environment = CloudService::Environment::system();
        p.cloud = std::make_shared<CloudService>(std::move(cloudParts));
    } else {
        // The parts are filled by hand, since make() takes its values from a configuration. No
        // update server is set, but the engine and the notice to clients are wired as in the other
        // branch.
        RulesService::Parts rulesParts;
        rulesParts.session = p.session;
        rulesParts.groupDefaults = p.groupDefaults;
        rulesParts.isConnected = [] { return NetworkManager::shared().isConnected(); };
        rulesParts.sendDefaultsToClient = sendDefaultsToClient;
        p.rules = std::make_shared<RulesService>(*p.engine, std::move(rulesParts));
    }
    AgentTimerService::Parts timerParts;
    timerParts.rules = p.rules;
    // Null without a configuration, in which case the timer has only the rules to refresh.
    timerParts.cloud = p.cloud;
    timerParts.updateRulesStatus = [xpc = std::weak_ptr<AgentXPC>(p.xpc)](bool status) {
        if (auto endpoint = xpc.lock()) endpoint->updateRulesStatus(status);
    };
    p.timer = std::make_shared<AgentTimerService>(std::move(timerParts));
    // Built after the timer and the rules service because it takes shares of both; the data
    // provider reaches them through this object.
    p.services = std::make_unique<AgentFilterServices>(p.xpc, p.events, p.rules, p.timer);

    // The providers. Building the data filter starts the endpoint's listener.
    p.capture = std::make_unique<platform::FrameCapture>();
    p.packetProvider = std::make_unique<FilterPacketProvider>(p.capture.get());
    platform::FlowInterceptorOptions interceptorOptions;
    interceptorOptions.firewall.queueNumber = m_options.queueNumber;
    // A count from the command line was checked against the last queue in parse(). The default is
    // capped here instead: starting at queue 65534, at most 65536 - 65534 = 2 queues are left,
    // even if the processors would allow 8.
    interceptorOptions.firewall.queueCount =
        m_options.queueCount != 0
            ? m_options.queueCount
            : static_cast<std::uint16_t>(std::min<unsigned>(platform::defaultQueueCount(), 65536u - m_options.queueNumber));
    interceptorOptions.firewall.socketMark = platform::kExtensionSocketMark;
    interceptorOptions.firewall.rejectMark = platform::kRejectFlowMark;
    // A flow waiting for the location of its address is answered by its bound; the watchdog is for lost answers.
    const LocationHolds::Options holds;
    // The limit is raised to at least twice the bound, so the watchdog does not cut off a flow
    // that is still properly waiting. With a bound of 5 seconds, a limit of 3 would become 10,
    // while a limit of 15 would stay.
    interceptorOptions.pauseLimit = std::max(interceptorOptions.pauseLimit, 2 * holds.bound);
    p.interceptor = std::make_unique<platform::FlowInterceptor>(interceptorOptions);
    // Frames already captured are processed before a flow is decided.
    p.interceptor->setBeforeDecide([capture = p.capture.get()] { capture->drain(); });
    // Gets the same holds that the pause limit was computed from; different options here would
    // break the relation between the two.
    p.dataProvider =
        std::make_unique<FilterDataProvider>(*p.interceptor, *p.engine, *p.services, DNSCacheService::shared(), holds);

    // In this mode the configuration file is neither read nor followed: no monitor is made, and
    // applyFilterConfiguration() returns at once.
    if (m_options.enableFilter) {
        log().notice("Agent: Filter enabled from the command line");
        startFiltering(true, true);
        // startFiltering() returns nothing, so the flag tells whether the data filter came up. On
        // failure stop() takes down all that was built above before the reason is returned.
        if (!m_dataFilterRunning) {
            stop();
            return std::string("the filter could not be started");
        }
        return std::nullopt;
    }

    // Reported only for a file named on the command line; a missing default file passes without
    // this error.
    if (m_options.filterConfigurationGiven && !std::filesystem::exists(m_options.filterConfigurationPath)) {
        log().error("Agent: The filter configuration %{public}@ given on the command line does not exist: the filter "
                    "stays off until it is written",
                    m_options.filterConfigurationPath.string());
    }
    p.monitor = std::make_unique<platform::FilterConfigurationMonitor>(m_options.filterConfigurationPath,
                                                                       [this] { applyFilterConfiguration(); });
    // Not fatal: the configuration is still applied once below, but later changes go unnoticed.
    if (auto why = p.monitor->start())
        log().error("Agent: Filter configuration changes are not followed: %{public}@", *why);
    // Applied after the monitor has started, so a write that falls between the two steps is not
    // lost. In the opposite order it could come after the read and before the watch.
    applyFilterConfiguration();
    return std::nullopt;
}

// Reads the whole file afresh and brings the filters to what it says. It runs once from start()
// and then whenever the monitor reports a change.
void AgentMain::applyFilterConfiguration() {
    if (m_options.enableFilter || !m_parts->dataProvider) return;
    auto config = platform::FilterConfiguration::load(m_options.filterConfigurationPath);
    // A file that cannot be read changes nothing: the running filters go on, and the configuration
    // applied last is kept for the next comparison.
    if (!config) {
        log().error("Agent: Filter configuration unreadable, the filter stays as it is: %{public}@", config.error());
        return;
    }
    log().notice("Agent: Filter configuration: %{public}@", config->encode());
    startFiltering(config->runsFlowFilter(), config->runsPacketFilter());
    bool changed = false;
    {
        std::lock_guard lock(m_filterMutex);
        // True only if an earlier configuration exists and differs. The first one applied, or a
        // file rewritten with equal content, therefore causes no announcement.
        changed = m_parts->applied && *m_parts->applied != *config;
        m_parts->applied = *config;
    }
    // Announced after the filters have been switched and with the mutex released, so a client that
    // hears of the change finds it already in effect.
    if (changed && m_parts->filterManager) m_parts->filterManager->announceChange();
}

// May be called before or after start(), since the handler is read only when a termination is
// requested. It replaces the default that run() would otherwise set.
void AgentMain::setTerminateHandler(std::function<void()> handler) {
    std::lock_guard lock(m_terminateMutex);
    m_terminate = std::move(handler);
}

// Brings both filters to the wanted state and leaves alone a filter that is already there, so
// repeated calls do no harm. With only the data filter running, a call with (false, true) stops it
// and then starts the packet filter. Stops come before starts.
void AgentMain::startFiltering(bool sockets, bool packets) {
    std::lock_guard lock(m_filterMutex);
    // stopFiltering() sets this for good, so a configuration change that arrives during shutdown
    // cannot bring the filters back.
    if (m_stopped) return;
    Parts& p = *m_parts;
    if (!sockets && m_dataFilterRunning) {
        p.dataProvider->stopFilter(nullptr);
        m_dataFilterRunning = false;
    }
    if (!packets && m_packetFilterRunning) {
        p.packetProvider->stopFilter(nullptr);
        m_packetFilterRunning = false;
    }
    // DNS learning first, so that the first flows find the names answered meanwhile.
    if (packets && !m_packetFilterRunning) {
        p.packetProvider->startFilter(nullptr);
        m_packetFilterRunning = true;
    }
    if (sockets && !m_dataFilterRunning) {
        // Done before the data filter starts, so that its first flows already use the chosen way
        // of finding processes.
        chooseProcessLookup();
        bool failed = false;
        // The handler writes to a local variable that is read on the next line, so startFilter()
        // has to call it before returning.
        p.dataProvider->startFilter([&failed](std::optional<std::string> error) { failed = error.has_value(); });
        // After a failure the flag stays false, and the next configuration applied with the flow
        // filter on tries again.
        m_dataFilterRunning = !failed;
        // The holder is looked up only after a failure, to name a likely cause in the log: another
        // daemon may have taken the queue since start() checked it.
        if (auto holder = failed ? platform::netfilterQueueHolder(m_options.queueNumber) : std::nullopt) {
            log().error("Agent: Another filter daemon (%{public}@) holds the queue %{public}@", holderText(*holder),
                        m_options.queueNumber);
        }
    }
}

// Called with m_filterMutex held by startFiltering(), which also protects the flag below.
void AgentMain::chooseProcessLookup() {
    Parts& p = *m_parts;
    if (m_processLookupChosen) return;
    // Set before the outcome is known, so that neither a refusal nor a success is repeated when
    // the filter is switched off and on again.
    m_processLookupChosen = true;
    if (!m_options.bpfProcessLookup) {
        log().notice("Agent: The process behind a flow is found by socket diagnostics and /proc (BPF switched off)");
        return;
    }
    std::string whyNot;
    p.flowOwners = platform::FlowOwnerMap::open(&whyNot);
    if (!p.flowOwners) {
        log().notice("Agent: The process behind a flow is found by socket diagnostics and /proc (no BPF: "
                     "%{public}@)",
                     whyNot);
        return;
    }
    // Parts keeps a share as well, which stop() releases only after the engine is gone.
    p.engine->processes().setFlowOwners(p.flowOwners);
    log().notice("Agent: The process behind a flow is found from the kernel's record of the connecting process "
                 "(BPF), else by socket diagnostics and /proc");
}

// Stops the data filter before the packet filter, the reverse of the starting order. Setting
// m_stopped under the same lock makes this final: a startFiltering() call still waiting for the
// mutex returns without effect.
void AgentMain::stopFiltering() {
    std::lock_guard lock(m_filterMutex);
    Parts& p = *m_parts;
    if (m_dataFilterRunning) p.dataProvider->stopFilter(nullptr);
    if (m_packetFilterRunning) p.packetProvider->stopFilter(nullptr);
    m_dataFilterRunning = m_packetFilterRunning = false;
    m_stopped = true;
}

// Order matters throughout: network transfers are cancelled, sources of new work are stopped,
// running tasks are waited for, stored data is written, and only then are the objects released.
void AgentMain::stop() {
    if (!m_started || !m_parts) return;
    Parts& p = *m_parts;
    // Transfers under way (a rules download, the console sync, a report) end now and nothing new goes out:
    // every step below that waits for a refresh task (a filter configuration change being applied, the timer's
    // tasks, the cloud sync, the start-up load of the rules) would otherwise wait for the network, up to a
    // request's time-out, before the firewall rules go and the services write what they hold.
    if (p.session) p.session->invalidateAndCancel();
    // Called without m_filterMutex, because a configuration change still being applied needs that
    // mutex to finish, and waiting for it under the lock would deadlock.
    if (p.monitor) p.monitor->stop();
    {
        std::lock_guard lock(m_filterMutex);
        // True after an earlier stop() has finished, as when run() has stopped the daemon and the
        // destructor calls again.
        if (m_stopped && !p.dataProvider) return;
    }
    stopFiltering();
    if (p.interceptor) p.interceptor->stop(); // whatever is left of ours goes, in any case
    // The refresh tasks under way end first (they send through the endpoint), then the endpoint.
    if (p.timer) {
        // Stopped first so that no new task is begun, then drained to wait for those already
        // running.
        p.timer->stop();
        p.timer->drain();
    }
    if (p.cloud) p.cloud->drain();
    p.dataProvider.reset(); // waits for the start-up load of the rules
    if (p.xpc) p.xpc->shutdown();
    // Written only after the refresh tasks have ended and the endpoint is shut down, so that what
    // they recorded last is included.
    if (p.events) p.events->flush();
    if (p.geoRepository) p.geoRepository->flush();

    // The process's shared instances go with the objects they point to.
    AgentXPC::installShared(nullptr);
    GeoIpService::installShared(nullptr);
    NotifyService::installShared(nullptr);
    p.dataProvider.reset();
    // The interceptor goes before the capture because its hook calls drain() through a raw
    // pointer; the packet provider holds the same pointer and goes before it too.
    p.interceptor.reset();
    p.packetProvider.reset();
    p.capture.reset();
    p.services.reset();
    p.timer.reset();
    p.cloud.reset();
    p.rules.reset();
    p.xpc.reset();
    p.filterManager.reset();
    p.identity.reset();
    // Released after the providers, the rules service, the cloud service and the endpoint, which
    // were given references or raw pointers to it, and before the lookup and the notifier that it
    // was given.
    p.engine.reset();
    p.flowOwners.reset(); // the BPF program goes with it
    p.geoService.reset();
    p.notifyService.reset();
    platform::URLSession::installShared(nullptr);
    p.session.reset();
    log().notice("Agent: Stopped");
}

// The caller must have blocked these signals in every thread before calling; otherwise a signal
// could take its default action instead of being picked up by sigwait(). Returns 1 if the start
// failed and 0 after an orderly stop.
int AgentMain::run(const sigset_t& stopSignals) {
    {
        std::lock_guard lock(m_terminateMutex);
        // Set only if no handler was given. Sending SIGTERM to the own process wakes the sigwait()
        // below, so being replaced takes the same orderly path as a stop from outside, provided
        // that SIGTERM is among stopSignals.
        if (!m_terminate) m_terminate = [] { ::kill(::getpid(), SIGTERM); };
    }
    if (auto error = start()) {
        log().error("Agent: Cannot start: %{public}@", *error);
        return 1;
    }
    int signal = 0;
    sigwait(&stopSignals, &signal);
    log().notice("Agent: Stopping on signal %{public}@", signal);
    stop();
    return 0;
}

} // namespace tw
