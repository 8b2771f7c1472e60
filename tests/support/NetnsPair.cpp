/*
 * Builds two network namespaces, joins them by a veth pair and runs programs inside them. The
 * constructor works in steps, each tried only while the earlier ones succeeded; the first failure
 * is kept as the error and what was already made is removed. Background programs are recorded by
 * pid, because they must end before the namespaces are deleted.
 */
#include "tests/support/NetnsPair.h"

#include "platform/netext/Command.h"
#include "tests/support/TiedChild.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace tw::testing {

using platform::runCommand;

namespace {

std::atomic<int> g_counter{0};

} // namespace

NetnsPair::NetnsPair(const std::string& tag) : m_client("twc-" + tag), m_peer("twp-" + tag) {
    // Interface names are at most 15 characters.
    std::string shortId = std::to_string(getpid() % 100000) + "x" + std::to_string(g_counter++);
    // With the three-letter prefix, at most five pid digits and the "x", six digits are left for
    // the counter: pid 1234567 and counter 0 give "twc34567x0", ten characters.
    m_clientIf = "twc" + shortId;
    m_peerIf = "twp" + shortId;
    std::string& e = m_error;
    if (!m_client.ok() || !m_peer.ok()) {
        e = m_client.ok() ? m_peer.error() : m_client.error();
        remove();
        return;
    }
    bool ok = true;
    // No duplicate address detection: a link-local address still tentative would hold up neighbour
    // discovery, and with it the first IPv6 packets, for a second or more.
    for (const Netns* ns : {&m_client, &m_peer}) {
        if (!ok) break;
        ok = ns->run({"sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0"}) == 0;
        if (!ok) e = "cannot switch off duplicate address detection in " + ns->name();
    }
    if (ok) {
        // Each end is created directly in its namespace, so neither has to be moved there
        // afterwards.
        auto r = runCommand({"ip", "link", "add", m_clientIf, "netns", client(), "type", "veth", "peer", "name",
                             m_peerIf, "netns", peer()});
        ok = r.ok();
        if (!ok) e = "cannot add the veth pair " + m_clientIf + " / " + m_peerIf + ": " + r.output;
    }
    for (const auto& [ns, ifname, v4, v6] :
         {std::tuple{&m_client, m_clientIf, kClientV4, kClientV6}, std::tuple{&m_peer, m_peerIf, kPeerV4, kPeerV6}}) {
        if (!ok) break;
        ok = ns->ip("addr add " + std::string(v4) + "/24 dev " + ifname, &e) &&
             ns->ip("addr add " + std::string(v6) + "/64 dev " + ifname + " nodad", &e) &&
             ns->ip("link set " + ifname + " up", &e);
    }
    // The routes come last: a gateway is accepted only once the interface is up with an address in
    // the gateway's network.
    ok = ok && m_client.ip(std::string("route add default via ") + kPeerV4, &e) &&
         m_client.ip(std::string("-6 route add default via ") + kPeerV6, &e);
    if (!ok) remove();
}

NetnsPair::~NetnsPair() { remove(); }

bool NetnsPair::addPeerAddress(const std::string& address) {
    // Only IPv6 addresses contain a colon. The address goes on the peer's loopback as a single
    // host, so the client reaches it by its default route.
    bool v6 = address.find(':') != std::string::npos;
    return m_peer.ip("addr add " + address + (v6 ? "/128 dev lo nodad" : "/32 dev lo"));
}

int NetnsPair::run(const std::string& netns, const std::vector<std::string>& argv, std::string* output) const {
    std::vector<std::string> full{"ip", "netns", "exec", netns};
    full.insert(full.end(), argv.begin(), argv.end());
    auto r = runCommand(full);
    if (output) *output = r.output;
    return r.exitCode;
}

pid_t NetnsPair::spawn(const std::string& netns, const std::vector<std::string>& argv, const std::string& logFile) {
    std::vector<std::string> full{"/usr/sbin/ip", "netns", "exec", netns};
    if (access(full[0].c_str(), X_OK) != 0) full[0] = "/sbin/ip";
    full.insert(full.end(), argv.begin(), argv.end());
    test::ChildSetup setup;
    setup.open(0, "/dev/null", O_RDONLY);
    if (!logFile.empty()) setup.open(1, logFile, O_WRONLY | O_CREAT | O_APPEND).dup(1, 2);
    // Tied to the test (`ip netns exec` runs the program in its own process): a crashed test leaves no server.
    const pid_t pid = test::spawnTiedChild(full, test::currentEnvironment(), setup);
    if (pid < 0) return -1;
    m_children.push_back(pid);
    return pid;
}

int NetnsPair::stopProcess(pid_t pid, int signal, int waitMs) {
    // A pid of 0 or below would make kill signal a whole process group or more, so it is refused.
    if (pid <= 0) return -1;
    kill(pid, signal);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (true) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        // waitpid fails when the pid is not a child of this process or was already collected;
        // there is nothing left to wait for.
        if (r < 0) {
            status = -1;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The pid is dropped however the wait ended, since remove() loops until this list is empty.
    std::erase(m_children, pid);
    return status;
}

void NetnsPair::remove() {
    // Processes still inside keep a namespace alive: ours go first.
    while (!m_children.empty()) stopProcess(m_children.back(), SIGTERM, 3000);
    m_client.remove();
    m_peer.remove();
}

} // namespace tw::testing
