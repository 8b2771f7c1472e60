#include "tests/support/NetnsPair.h"

#include "platform/netext/Command.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tw::testing {

using platform::runCommand;

namespace {

std::atomic<int> g_counter{0};

bool ip(const std::vector<std::string>& args, std::string* error) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runCommand(argv);
    if (!r.ok() && error && error->empty()) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        *error = cmd + "-> " + r.output;
    }
    return r.ok();
}

} // namespace

std::optional<std::string> NetnsPair::unavailableReason() {
    if (geteuid() != 0) return std::string("network namespaces need root");
    auto r = runCommand({"ip", "-V"});
    if (!r.ok()) return std::string("the ip tool (iproute2) is missing");
    if (access("/proc/self/ns/net", R_OK) != 0) return std::string("this kernel has no network namespaces");
    return std::nullopt;
}

NetnsPair::NetnsPair(const std::string& tag) {
    int n = g_counter++;
    std::string id = tag + "-" + std::to_string(getpid()) + "-" + std::to_string(n);
    m_client = "twc-" + id;
    m_peer = "twp-" + id;
    // Interface names are at most 15 characters.
    std::string shortId = std::to_string(getpid() % 100000) + "x" + std::to_string(n);
    m_clientIf = "twc" + shortId;
    m_peerIf = "twp" + shortId;
    if (auto why = unavailableReason()) {
        m_error = *why;
        return;
    }
    std::string& e = m_error;
    bool ok = ip({"netns", "add", m_client}, &e) && ip({"netns", "add", m_peer}, &e);
    // No duplicate address detection: a link-local address still tentative would hold up neighbour
    // discovery, and with it the first IPv6 packets, for a second or more.
    for (const auto& ns : {m_client, m_peer}) {
        if (!ok) break;
        ok = runCommand({"ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0",
                         "net.ipv6.conf.default.accept_dad=0"})
                 .ok();
        if (!ok) e = "cannot switch off duplicate address detection in " + ns;
    }
    ok = ok && ip({"link", "add", m_clientIf, "netns", m_client, "type", "veth", "peer", "name", m_peerIf, "netns",
                  m_peer},
                 &e);
    for (const auto& [ns, ifname, v4, v6] :
         {std::tuple{m_client, m_clientIf, kClientV4, kClientV6}, std::tuple{m_peer, m_peerIf, kPeerV4, kPeerV6}}) {
        if (!ok) break;
        ok = ip({"-n", ns, "link", "set", "lo", "up"}, &e) &&
             ip({"-n", ns, "addr", "add", std::string(v4) + "/24", "dev", ifname}, &e) &&
             ip({"-n", ns, "addr", "add", std::string(v6) + "/64", "dev", ifname, "nodad"}, &e) &&
             ip({"-n", ns, "link", "set", ifname, "up"}, &e);
    }
    ok = ok && ip({"-n", m_client, "route", "add", "default", "via", kPeerV4}, &e) &&
         ip({"-n", m_client, "-6", "route", "add", "default", "via", kPeerV6}, &e);
    if (!ok) remove();
}

NetnsPair::~NetnsPair() { remove(); }

bool NetnsPair::addPeerAddress(const std::string& address) {
    bool v6 = address.find(':') != std::string::npos;
    std::vector<std::string> args{"-n", m_peer, "addr", "add", address + (v6 ? "/128" : "/32"), "dev", "lo"};
    if (v6) args.push_back("nodad");
    return ip(args, nullptr);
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
    std::vector<char*> args;
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!logFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, full[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    m_children.push_back(pid);
    return pid;
}

int NetnsPair::stopProcess(pid_t pid, int signal, int waitMs) {
    if (pid <= 0) return -1;
    kill(pid, signal);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (true) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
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
    std::erase(m_children, pid);
    return status;
}

void NetnsPair::remove() {
    while (!m_children.empty()) stopProcess(m_children.back(), SIGTERM, 3000);
    // Deleting a namespace takes its veth end with it, and the other end goes too.
    for (const auto& ns : {m_client, m_peer}) {
        if (!ns.empty() && access(("/run/netns/" + ns).c_str(), F_OK) == 0) {
            // Processes still inside keep a namespace alive; none of ours are left at this point.
            runCommand({"ip", "netns", "delete", ns});
        }
    }
}

EnterNetns::EnterNetns(const std::string& netns) {
    m_original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (m_original >= 0 && target >= 0) m_ok = setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
}

EnterNetns::~EnterNetns() {
    if (m_original >= 0) {
        if (m_ok) setns(m_original, CLONE_NEWNET);
        close(m_original);
    }
}

} // namespace tw::testing
