#pragma once

// A throwaway world for whole-system runs of the filter daemon:
//
//   client namespace (the daemon runs here)          peer namespace
//   192.0.2.1, 2001:db8::1                    <->    192.0.2.2, 2001:db8::2: DNS responder on 192.0.2.2:53
//   resolv.conf: nameserver 192.0.2.2                web server (tw_peer_web) on port 80 of every address below
//
// Hosts in the peer namespace (documentation addresses only, none in the sample rules' address lists; the
// IPv6 ones outside the link's /64, so that they are reached through the route, not looked for on the link):
//   news.example          203.0.113.40      news6.example          2001:db8:10::10   on no list
//   ads.example.com       203.0.113.50      banners.example.net    2001:db8:10::20   Advertising in the sample filters
//   (no name)             203.0.113.60      (no name)              2001:db8:10::30   for the deny list
//   shares-news.example   203.0.113.40 (news.example's address)                      for the deny list
//   münchen.example (xn--mnchen-3ya.example) 203.0.113.60                             for names in other scripts
//
// Beside it: a private bus, a container root for the daemon's suites, and a local HTTPS server on the client's
// loopback playing the update server (serving the sample rules, packed), the console and the geo-IP service,
// with the installation configuration that points there. Programs run in the client namespace through
// `ip netns exec`, so they resolve names through the responder.

#include "platform/defaults/DefaultsSuite.h"
#include "shared/EventLog.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tw::e2e {

class FilterScene {
public:
    static constexpr const char* kNewsV4 = "203.0.113.40";
    static constexpr const char* kAdsV4 = "203.0.113.50";
    static constexpr const char* kBareV4 = "203.0.113.60";
    static constexpr const char* kNewsV6 = "2001:db8:10::10";
    static constexpr const char* kAdsV6 = "2001:db8:10::20";
    static constexpr const char* kBareV6 = "2001:db8:10::30";
    /// The country where the geo-IP stand-in places kNewsV4 (lower-case code): Finland, blocked by no default.
    static constexpr const char* kNewsV4Country = "fi";

    /// A name the responder answers and the peer address it stands for.
    struct NamedHost {
        const char* name;
        const char* address;
    };
    /// A name written in another script ("münchen.example"), as DNS carries it.
    static constexpr NamedHost kUnicodeHost = {"xn--mnchen-3ya.example", kBareV4};
    /// The names the sample filters list as Advertising, one per address family.
    static constexpr NamedHost kAdvertisingHosts[] = {{"ads.example.com", kAdsV4}, {"banners.example.net", kAdsV6}};

    /// How long the scene waits for something to be ready (a service to listen, the daemon to start, an event
    /// to be written) before it says what was not: generous, for a machine busy with other builds.
    static constexpr std::chrono::seconds kReadyDeadline{30};

    /// Why the scene cannot be built here (not root, no namespaces, no bus daemon, no curl or python3).
    static std::optional<std::string> unavailableReason();

    /// Asks `ready` until it holds or kReadyDeadline has passed; whether it held.
    static bool waitUntil(const std::function<bool()>& ready);

    /// Hosts a scene has besides the ones above.
    struct ExtraHosts {
        /// Names the responder answers, each with its address: an IPv4 address as an A answer, an IPv6 one
        /// (::ffff:a.b.c.d included) as an AAAA answer.
        std::vector<std::pair<std::string, std::string>> names;
        /// Addresses the peer gets (and serves its web server on), named or not.
        std::vector<std::string> peerAddresses;
    };

    /// Builds everything and points this process's TARNWICK_* variables at it. Check ok() afterwards.
    FilterScene() : FilterScene(ExtraHosts{}) {}
    explicit FilterScene(const ExtraHosts& extra);
    ~FilterScene();
    FilterScene(const FilterScene&) = delete;
    FilterScene& operator=(const FilterScene&) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }

    testing::NetnsPair& pair() { return *m_pair; }
    const std::string& busAddress() const { return m_bus->address(); }
    const std::filesystem::path& directory() const { return m_dir.path(); }

    /// The daemon's app-group suite, as the test reads and writes it.
    std::shared_ptr<platform::DefaultsSuite> groupSuite() const;
    /// The daemon's filter configuration file.
    std::filesystem::path filterConfigurationPath() const;
    /// Stores list rows {"domain", "type": "domain", "managed": false, "title": ""} under the key.
    void storeList(const std::string& key, const std::vector<std::string>& entries);
    /// Stores the restrictions with training on or off.
    void storeTraining(bool training);
    /// Serves the rules file `name` ("tarnwick_blocks", "tarnwick_allow" or "tarnwick_filters") made from
    /// `xml` instead of the sample; before startDaemon, which loads what is served. False (with a test
    /// failure naming why) when it cannot be packed.
    bool serveRules(const std::string& name, const std::string& xml);

    /// The daemon's program.
    static std::string daemonPath();

    /// Starts the daemon in the client namespace and waits until it listens on the bus and (when `waitForRules`)
    /// its firewall rules are in and it has loaded the rules files; a failure of the test names the step that
    /// was not done in time.
    pid_t startDaemon(const std::vector<std::string>& arguments = {"--enable-filter"}, bool waitForRules = true);
    /// Whether the daemons started from now on run as in a container: in a pid namespace of their own, with
    /// their own /proc, where fetch then runs curl too (so that the daemon's /proc holds it).
    void setPidNamespace(bool own) { m_ownPidNamespace = own; }
    /// Stops a daemon that startDaemon started, with the signal; its exit status as waitpid gives it, -1 when
    /// it did not end within `waitMs` (it is killed then).
    int stopDaemon(pid_t daemon, int signal, int waitMs);
    /// Whether the daemon's chain is jumped to from OUTPUT in both families of the client namespace.
    bool rulesInstalled() const;
    /// Whether any rule or chain of ours is left in the client namespace.
    bool anyRuleLeft() const;
    std::string daemonLog() const;

    struct Fetch {
        int exitCode = -1; ///< curl's: 0 fetched, 7 refused, 28 timed out
    };
    /// curl http://<host>/ from the client namespace (`host` a name, in any script, an IPv4 address or a
    /// bracketed IPv6 one); `program` names another copy of curl, to be told apart by its process name.
    Fetch fetch(const std::string& host, const std::string& program = "curl") const;

    /// The events in the daemon's event log, oldest first.
    std::vector<EventLog> events() const;
    /// Waits until the log holds at least `count` events; the events then.
    std::vector<EventLog> waitForEvents(std::size_t count, std::chrono::milliseconds timeout = kReadyDeadline) const;

    /// Starts the bus test client as the desktop app ("Tarnwick") and connects it to the daemon.
    std::unique_ptr<test::ChildProcess> startApp();

    /// Lets the bus start the daemon (in the client namespace, logging where startDaemon logs) when someone calls
    /// it, as the installed service file does; returns once the bus lists it as activatable.
    bool writeServiceFile(const std::vector<std::string>& arguments = {});
    /// Has the bus start the daemon (as a service manager restarts it); true once it owns its name.
    bool startDaemonByBus();
    /// The process that owns the daemon's name on the bus, if any.
    std::optional<pid_t> daemonPid() const;
    /// Kills the bus daemon and starts a new one at the same address.
    bool restartBus(std::string* whyNot);

private:
    /// iptables-save and ip6tables-save of the client namespace.
    std::pair<std::string, std::string> firewallRules() const;

    std::string m_error;
    test::TempDir m_dir{"tw-e2e"};
    std::unique_ptr<test::PrivateBus> m_bus;
    std::filesystem::path m_config;
    std::unique_ptr<testing::NetnsPair> m_pair;
    std::filesystem::path m_netnsEtc;
    std::filesystem::path m_log;
    bool m_ownPidNamespace = false;
    /// The daemon in a pid namespace of its own: its id here (the first child of `unshare`, which is what
    /// startDaemon returned).
    std::optional<pid_t> m_namespacedDaemon;
};

/// Every event's "threatType title / processName / hostname / ipAddress:port", for failure messages.
std::string describe(const std::vector<EventLog>& events);

/// Fetches the host by name from the client namespace and checks that curl was refused at once and that this
/// made the `eventCount`th event: Advertising, curl's, with the host's name and address. Fatal failures end
/// only this function: call it under ASSERT_NO_FATAL_FAILURE.
void expectRefusedAsAdvertising(const FilterScene& scene, const FilterScene::NamedHost& host, std::size_t eventCount);

} // namespace tw::e2e
