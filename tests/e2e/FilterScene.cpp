#include "tests/e2e/FilterScene.h"

#include "com_tarnwick_macos_agent_filter/services/AgentMain.h"
#include "platform/config/InstallationConfig.h"
#include "platform/netext/Command.h"
#include "platform/xpc/BusAddress.h"
#include "shared/AgentDefaults.h"
#include "shared/Restrictions.h"
#include "tests/support/Eventually.h"
#include "tests/support/Files.h"
#include "tests/support/TcpProbe.h"
#include "tests/support/TestClient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace tw::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/// Whether the file holds the text.
bool logged(const fs::path& file, const std::string& text, std::size_t from = 0) {
    return test::readFile(file).find(text, from) != std::string::npos;
}

/// The last lines of a log, for a message about what was not ready.
std::string tail(const fs::path& file) {
    const std::string text = test::readFile(file);
    if (text.empty()) return "(" + file.filename().string() + " is empty)";
    return text.size() > 1500 ? "..." + text.substr(text.size() - 1500) : text;
}

} // namespace

std::optional<std::string> FilterScene::unavailableReason() {
    if (auto why = testing::networkNamespaceUnavailable()) return why;
    for (const char* tool : {"curl", "python3", "dbus-daemon"}) {
        if (!platform::runCommand({"sh", "-c", std::string("command -v ") + tool}).ok())
            return std::string(tool) + " is not installed (tools/install-deps installs it)";
    }
    return std::nullopt;
}

FilterScene::FilterScene(const ExtraHosts& extra) {
    std::string why;
    // A private bus with a service directory of the scene's own: nothing in it unless writeServiceFile says so.
    fs::create_directories(m_dir.path() / "services");
    std::string busConfig = test::readFile(test::PrivateBus::defaultConfig());
    busConfig.replace(busConfig.rfind("</busconfig>"), std::string("</busconfig>").size(),
                      "  <servicedir>" + (m_dir.path() / "services").string() + "</servicedir>\n</busconfig>\n");
    m_dir.write("bus.conf", busConfig);
    test::PrivateBus::Options busOptions;
    busOptions.config = m_dir.path() / "bus.conf";
    m_bus = test::PrivateBus::start(busOptions, &why);
    if (!m_bus) {
        m_error = "no private bus: " + why;
        return;
    }
    m_pair = std::make_unique<testing::NetnsPair>("e2e");
    if (!m_pair->ok()) {
        m_error = m_pair->error();
        return;
    }
    std::vector<std::string> peerAddresses{kNewsV4, kAdsV4, kBareV4, kNewsV6, kAdsV6, kBareV6};
    peerAddresses.insert(peerAddresses.end(), extra.peerAddresses.begin(), extra.peerAddresses.end());
    for (const std::string& host : peerAddresses) {
        if (!m_pair->addPeerAddress(host)) {
            m_error = "cannot add " + host + " to the peer";
            return;
        }
    }

    // Programs started with `ip netns exec` in the client namespace ask the peer's responder.
    m_netnsEtc = fs::path("/etc/netns") / m_pair->client();
    fs::create_directories(m_netnsEtc);
    std::ofstream(m_netnsEtc / "resolv.conf") << "nameserver " << testing::NetnsPair::kPeerV4 << "\n";

    // The peer's services start side by side; each says when it is ready, and every one is waited for
    // before anything connects (on a busy machine a start may take seconds).
    const fs::path source = test::sourceDirectory();
    const fs::path dnsLog = m_dir.path() / "dns.log", webLog = m_dir.path() / "web.log";
    std::vector<std::string> responder{(source / "tools/dns-responder").string(), testing::NetnsPair::kPeerV4};
    for (const auto& [name, address] :
         std::initializer_list<std::pair<const char*, const char*>>{{"news.example", kNewsV4},
                                                                    {"news6.example", kNewsV6},
                                                                    {"shares-news.example", kNewsV4},
                                                                    {kUnicodeHost.name, kUnicodeHost.address},
                                                                    {"ads.example.com", kAdsV4},
                                                                    {"banners.example.net", kAdsV6}})
        responder.push_back(std::string(name) + "=" + address);
    for (const auto& [name, address] : extra.names)
        responder.push_back(name + "=" + address);
    m_pair->spawn(m_pair->peer(), responder, dnsLog.string());
    m_pair->spawn(m_pair->peer(), {TW_PEER_WEB, "--port", "80"}, webLog.string());
    if (!waitUntil([&] { return logged(webLog, "tw_peer_web: listening on port 80"); })) {
        m_error = "the peer's web server (" + std::string(TW_PEER_WEB) + ") did not listen within " +
                  std::to_string(kReadyDeadline.count()) + " s: " + tail(webLog);
        return;
    }
    // Listening is not yet reachable over a fresh link (neighbour discovery): one connection goes through.
    if (!waitUntil([&] {
            return testing::connectOnce(kNewsV4, 80, 2s, 0, m_pair->client()).outcome ==
                   testing::ConnectOutcome::connected;
        })) {
        m_error = "the peer's web server listens but cannot be reached from the client namespace";
        return;
    }
    if (!waitUntil([&] { return logged(dnsLog, "dns-responder: answering"); })) {
        m_error = "the peer's DNS responder did not answer within " + std::to_string(kReadyDeadline.count()) +
                  " s: " + tail(dnsLog);
        return;
    }

    // The update server (and console and geo-IP service) on the client's loopback, serving the sample rules.
    const fs::path rules = m_dir.path() / "rules";
    fs::create_directories(rules);
    for (const char* name : {"filters", "blocks", "allow"}) {
        const std::string file = std::string("tarnwick_") + name;
        if (!platform::runCommand({TW_RULES_PACK, (source / "tests/data/rules" / (file + ".xml")).string(),
                                   (rules / (file + ".amc")).string()})
                 .ok()) {
            m_error = "cannot pack the sample rules " + file;
            return;
        }
    }
    const fs::path server = m_dir.path() / "server";
    const fs::path config = m_dir.path() / "tarnwick.conf";
    // The geo-IP service places news.example's address in Finland; every other address is unknown to it.
    const fs::path geo = m_dir.path() / "geo.json";
    {
        std::ofstream out(geo);
        out << nlohmann::json{{kNewsV4,
                               {{"country_code", "FI"},
                                {"country_name", "Finland"},
                                {"city", "Helsinki"},
                                {"latitude", 60.17},
                                {"longitude", 24.94}}}}
                   .dump();
    }
    m_pair->spawn(m_pair->client(),
                  {TW_TESTSERVER, "--dir", server.string(), "--files", "/privacy/mac/=" + rules.string(), "--geo",
                   geo.string(), "--config-out", config.string()},
                  (m_dir.path() / "server.log").string());
    // It says so once it listens and has written the configuration.
    if (!waitUntil([&] { return logged(m_dir.path() / "server.log", "tarnwick-testserver: listening on"); })) {
        m_error = "the local update server did not listen within " + std::to_string(kReadyDeadline.count()) +
                  " s: " + tail(m_dir.path() / "server.log");
        return;
    }

    // The daemon (and an in-process one) find their containers, bus and configuration here.
    setenv("TARNWICK_CONTAINER_ROOT", (m_dir.path() / "containers").c_str(), 1);
    setenv(platform::kBusAddressEnv, m_bus->address().c_str(), 1);
    setenv(platform::kConfigPathEnv, config.c_str(), 1);
    setenv("TARNWICK_LOG_STDERR", "1", 1);
    m_config = config;
    m_log = m_dir.path() / "daemon.log";
}

namespace {

constexpr const char* kDaemonName = "Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter";

std::vector<std::string> activatableNames(const std::string& bus) {
    std::vector<std::string> names;
    try {
        auto connection = sdbus::createSessionBusConnectionWithAddress(bus);
        auto proxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        proxy->callMethod("ReloadConfig").onInterface("org.freedesktop.DBus");
        proxy->callMethod("ListActivatableNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
    } catch (const sdbus::Error&) {
    }
    return names;
}

} // namespace

bool FilterScene::writeServiceFile(const std::vector<std::string>& arguments) {
    std::string command = "exec ip netns exec " + m_pair->client() +
                          " /usr/bin/env TARNWICK_CONTAINER_ROOT=" + (m_dir.path() / "containers").string() + " " +
                          platform::kBusAddressEnv + "=" + m_bus->address() + " " + platform::kConfigPathEnv + "=" +
                          m_config.string() + " TARNWICK_LOG_STDERR=1 " + TW_DAEMON_PATH;
    for (const auto& argument : arguments)
        command += " " + argument;
    command += " >>" + m_log.string() + " 2>&1";
    m_dir.write(std::string("services/") + kDaemonName + ".service",
                std::string("[D-BUS Service]\nName=") + kDaemonName + "\nExec=/bin/sh -c \"" + command + "\"\n");
    return waitUntil([&] {
        auto names = activatableNames(m_bus->address());
        return std::find(names.begin(), names.end(), kDaemonName) != names.end();
    });
}

bool FilterScene::startDaemonByBus() {
    try {
        auto connection = sdbus::createSessionBusConnectionWithAddress(m_bus->address());
        connection->setMethodCallTimeout(std::chrono::duration_cast<std::chrono::microseconds>(kReadyDeadline));
        auto proxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        std::uint32_t result = 0;
        proxy->callMethod("StartServiceByName")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string(kDaemonName), std::uint32_t(0))
            .storeResultsTo(result);
    } catch (const sdbus::Error& e) {
        ADD_FAILURE() << "StartServiceByName: " << e.getMessage();
        return false;
    }
    return daemonPid().has_value();
}

std::optional<pid_t> FilterScene::daemonPid() const {
    try {
        auto connection = sdbus::createSessionBusConnectionWithAddress(m_bus->address());
        auto proxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        std::uint32_t pid = 0;
        proxy->callMethod("GetConnectionUnixProcessID")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string(kDaemonName))
            .storeResultsTo(pid);
        return pid_t(pid);
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

bool FilterScene::restartBus(std::string* whyNot) {
    return m_bus->restart(whyNot);
}

FilterScene::~FilterScene() {
    // A daemon that the bus started is no child of ours: it is asked to stop (and take its rules away) first.
    if (m_pair && m_pair->ok()) {
        if (auto pid = daemonPid()) {
            ::kill(*pid, SIGTERM);
            waitUntil([&] { return ::kill(*pid, 0) != 0 || !daemonPid(); });
            if (daemonPid() == pid) ::kill(*pid, SIGKILL);
        }
    }
    m_pair.reset(); // stops the daemon, the servers and whatever else ran in the namespaces
    if (!m_netnsEtc.empty()) {
        std::error_code ec;
        fs::remove_all(m_netnsEtc, ec);
    }
    m_bus.reset();
}

std::shared_ptr<platform::DefaultsSuite> FilterScene::groupSuite() const {
    return platform::DefaultsSuite::open(AgentDefaults::kSuiteName, AgentDefaults::kSuiteName,
                                         platform::ContainerRole::extension);
}

fs::path FilterScene::filterConfigurationPath() const {
    return AgentOptions::defaultFilterConfigurationPath();
}

void FilterScene::storeList(const std::string& key, const std::vector<std::string>& entries) {
    auto rows = nlohmann::json::array();
    for (const auto& e : entries)
        rows.push_back({{"domain", e}, {"type", "domain"}, {"managed", false}, {"title", ""}});
    groupSuite()->set(key, rows.dump());
}

void FilterScene::storeTraining(bool training) {
    Restrictions restrictions;
    restrictions.training = training;
    groupSuite()->set(AgentDefaults::restrictionSettingskey, restrictions.encode());
}

bool FilterScene::serveRules(const std::string& name, const std::string& xml) {
    m_dir.write(name + ".xml", xml);
    if (!platform::runCommand({TW_RULES_PACK, (m_dir.path() / (name + ".xml")).string(),
                               (m_dir.path() / "rules" / (name + ".amc")).string()})
             .ok()) {
        ADD_FAILURE() << "cannot pack the rules file " << name << " from:\n" << xml;
        return false;
    }
    return true;
}

std::string FilterScene::daemonPath() {
    return TW_DAEMON_PATH;
}

pid_t FilterScene::startDaemon(const std::vector<std::string>& arguments, bool waitForRules) {
    std::vector<std::string> argv{TW_DAEMON_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The log may hold an earlier daemon's lines (and a killed one leaves its rules): only this one's count.
    const std::size_t from = daemonLog().size();
    // `ip netns exec` mounts a fresh /sys, without the cgroup hierarchies a booted machine has under
    // /sys/fs/cgroup: the daemon is given the cgroup v2 hierarchy there (in the private mount namespace of
    // `ip netns exec`, so nothing changes outside), as it would see it when started by the system. Where the
    // kernel has none, the daemon runs without and says why.
    // In a pid namespace of its own the daemon is the namespace's first process, with a /proc that shows only
    // the namespace (`unshare` stays outside, waits for it and ends with its status).
    if (m_ownPidNamespace) argv.insert(argv.begin(), {"unshare", "--pid", "--fork", "--mount-proc"});
    argv.insert(argv.begin(), {"sh", "-c",
                               "mount -t cgroup2 cgroup2 /sys/fs/cgroup 2>/dev/null || "
                               "echo 'e2e scene: no cgroup v2 hierarchy for the daemon'; exec \"$0\" \"$@\""});
    pid_t pid = m_pair->spawn(m_pair->client(), argv, m_log.string());
    m_namespacedDaemon.reset();
    struct Step {
        const char* line;
        const char* what;
        bool needed;
    };
    // The listener starts before the filter: once both are there, apps can connect and flows are decided.
    // The rules files come from the update server in the background, filters, blocks, then allow; once the
    // allow file is being loaded, the other two are in.
    const Step steps[] = {
        {"Agent: => Listener started...", "listen on the bus", true},
        {"Agent: Filter settings applied successfully", "install its firewall rules", waitForRules},
        {"/Library/Filters/tarnwick_allow.amc", "load the rules files", waitForRules},
    };
    for (const Step& step : steps) {
        if (!step.needed) continue;
        if (!waitUntil([&] { return logged(m_log, step.line, from); })) {
            ADD_FAILURE() << "the daemon did not " << step.what << " within " << kReadyDeadline.count()
                          << " s; its log:\n"
                          << daemonLog().substr(from);
            break;
        }
    }
    if (m_ownPidNamespace) {
        // The daemon logs, so `unshare` (which the shell became once the mount was done) has started it, its
        // only child.
        const fs::path children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
        const std::string text = test::readFile(children);
        if (text.empty()) {
            ADD_FAILURE() << "the daemon runs in no pid namespace of its own; its log:\n" << daemonLog().substr(from);
        } else {
            m_namespacedDaemon = std::stoi(text);
        }
    }
    return pid;
}

int FilterScene::stopDaemon(pid_t daemon, int signal, int waitMs) {
    if (!m_namespacedDaemon) return m_pair->stopProcess(daemon, signal, waitMs);
    // `unshare` ignores the signal: it goes to the daemon, and `unshare` ends with the daemon's status.
    kill(*m_namespacedDaemon, signal);
    m_namespacedDaemon.reset();
    return m_pair->stopProcess(daemon, 0, waitMs);
}

std::pair<std::string, std::string> FilterScene::firewallRules() const {
    std::pair<std::string, std::string> rules;
    m_pair->run(m_pair->client(), {"iptables-save"}, &rules.first);
    m_pair->run(m_pair->client(), {"ip6tables-save"}, &rules.second);
    return rules;
}

bool FilterScene::rulesInstalled() const {
    auto [v4, v6] = firewallRules();
    return v4.find("-A OUTPUT -j TARNWICK_OUT") != std::string::npos &&
           v6.find("-A OUTPUT -j TARNWICK_OUT") != std::string::npos;
}

bool FilterScene::anyRuleLeft() const {
    auto [v4, v6] = firewallRules();
    return (v4 + v6).find("TARNWICK") != std::string::npos;
}

std::string FilterScene::daemonLog() const {
    return test::readFile(m_log);
}

FilterScene::Fetch FilterScene::fetch(const std::string& host, const std::string& program) const {
    Fetch f;
    // A refused connection ends at once; an allowed one is never cut short by a busy machine. curl converts a
    // name in another script to its ASCII form only in a UTF-8 locale.
    std::vector<std::string> curl{"env", "LC_ALL=C.UTF-8",      program, "-s", "-o", "/dev/null", "-m",
                                  "30",  "http://" + host + "/"};
    if (m_namespacedDaemon) {
        // Into the daemon's pid namespace (and its mount namespace, which has the client's resolv.conf).
        curl.insert(curl.begin(), {"nsenter", "--target", std::to_string(*m_namespacedDaemon), "--pid", "--mount"});
    }
    f.exitCode = m_pair->run(m_pair->client(), curl);
    return f;
}

std::vector<EventLog> FilterScene::events() const {
    auto text = groupSuite()->string("events_log");
    if (!text) return {};
    auto decoded = decodeJson<std::vector<EventLog>>(*text);
    return decoded ? *decoded : std::vector<EventLog>{};
}

std::vector<EventLog> FilterScene::waitForEvents(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto got = events();
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        got = events();
    }
    return got;
}

bool FilterScene::waitUntil(const std::function<bool()>& ready) {
    return testing::eventually(ready, kReadyDeadline);
}

std::unique_ptr<test::ChildProcess> FilterScene::startApp() {
    fs::create_directories(m_dir.path() / "bin");
    auto app = test::startTestClient(m_dir.path() / "bin", "Tarnwick", m_bus->address());
    if (!app) return nullptr;
    // Once the registration is answered, the daemon has filed the connection as the desktop app's.
    app->send("register com.tarnwick.macos.agent.client");
    if (!app->waitFor("reply registerClientWith")) return nullptr;
    return app;
}

std::string describe(const std::vector<EventLog>& events) {
    std::string out;
    for (const auto& e : events) {
        out += std::string(title(e.threatType)) + " / " + e.processName.value_or("-") + " / " +
               e.hostname.value_or("-") + " / " + e.ipAddress.value_or("-") + ":" + e.port.value_or("-") + "\n";
    }
    return out.empty() ? "(no events)\n" : out;
}

void expectRefusedAsAdvertising(const FilterScene& scene, const FilterScene::NamedHost& host, std::size_t eventCount) {
    auto f = scene.fetch(host.name);
    EXPECT_EQ(f.exitCode, 7) << "refused (a reset), not timed out or fetched";
    auto events = scene.waitForEvents(eventCount);
    ASSERT_EQ(events.size(), eventCount) << describe(events);
    EXPECT_EQ(events.back().threatType, ThreatType::Advertising);
    EXPECT_EQ(events.back().hostname, host.name);
    EXPECT_EQ(events.back().ipAddress, host.address);
    EXPECT_EQ(events.back().processName, "curl");
}

} // namespace tw::e2e
