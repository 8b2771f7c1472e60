/*
 * Makes, enters and deletes network namespaces for tests, mostly by running the ip tool. A
 * namespace belongs to a thread, not to the whole process, so the code either switches a helper
 * thread, switches the calling thread and later back, or forks a child that gets a namespace of
 * its own. Whether any of this can work is found out once and remembered, and each named namespace
 * asks for that answer before it is created.
 */
#include "tests/support/NetworkNamespace.h"

#include "platform/netext/Command.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

namespace tw::testing {

using platform::runCommand;

namespace {

// Together with the pid this keeps names apart, both within a process and between test processes
// running at once.
std::atomic<int> g_counter{0};

std::optional<std::string> findWhyUnavailable() {
    if (geteuid() != 0) return std::string("network namespaces need root");
    if (access("/proc/self/ns/net", R_OK) != 0) return std::string("this kernel has no network namespaces");
    // A namespace made by a thread is the thread's alone and goes when the thread ends.
    bool unshared = false;
    std::thread([&] { unshared = unshare(CLONE_NEWNET) == 0; }).join();
    if (!unshared) return std::string("unshare(CLONE_NEWNET) is not permitted here");
    if (!runCommand({"ip", "-V"}).ok()) return std::string("the ip tool (iproute2) is missing");
    return std::nullopt;
}

/// Brings an interface of the calling thread's namespace up.
bool interfaceUp(const char* name) {
    // The socket carries no traffic; it is only a handle for the interface requests below.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    // The current flags are read first so that setting IFF_UP leaves the others as they were.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

} // namespace

std::optional<std::string> networkNamespaceUnavailable() {
    static const std::optional<std::string> why = findWhyUnavailable();
    return why;
}

Netns::Netns(const std::string& prefix)
    : m_name(prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(g_counter++)) {
    if (auto why = networkNamespaceUnavailable()) {
        m_error = *why;
        return;
    }
    auto r = runCommand({"ip", "netns", "add", m_name});
    if (!r.ok()) {
        m_error = "ip netns add " + m_name + " -> " + r.output;
        return;
    }
    m_created = true;
    // A failure here makes ok() false, yet the namespace exists and is marked as created, so
    // remove() still deletes it.
    ip("link set lo up", &m_error);
}

Netns::~Netns() { remove(); }

bool Netns::ip(const std::string& arguments, std::string* error) const {
    std::vector<std::string> argv{"ip", "-n", m_name};
    std::istringstream words(arguments);
    // Words are split at whitespace with no quoting, so an argument that itself contains a space
    // cannot be passed this way.
    for (std::string word; words >> word;)
        argv.push_back(word);
    auto r = runCommand(argv);
    // Only the first failure is recorded, so several calls can share one error string and it names
    // the step that broke first.
    if (!r.ok() && error && error->empty()) {
        std::string command;
        for (const auto& a : argv)
            command += a + " ";
        *error = command + "-> " + r.output;
    }
    return r.ok();
}

int Netns::run(const std::vector<std::string>& argv, std::string* output) const {
    std::vector<std::string> full{"ip", "netns", "exec", m_name};
    full.insert(full.end(), argv.begin(), argv.end());
    auto r = runCommand(full);
    if (output) *output = r.output;
    return r.exitCode;
}

bool Netns::onThread(const std::function<void()>& body) const {
    bool entered = false;
    std::thread([&] {
        int fd = open(path().c_str(), O_RDONLY | O_CLOEXEC);
        // setns moves only this helper thread, so the caller's namespace never changes. Once
        // inside, the descriptor is no longer needed.
        entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
        if (entered) body();
    }).join();
    return entered;
}

void Netns::remove() {
    // Deleting a namespace takes its veth ends with it, and their peers go too.
    if (m_created) runCommand({"ip", "netns", "delete", m_name});
    m_created = false;
}

EnterNetns::EnterNetns(const std::string& netns) {
    // The way back is opened before the switch, through thread-self because other threads may be
    // in different namespaces.
    m_original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (m_original >= 0 && target >= 0) m_ok = setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
}

EnterNetns::~EnterNetns() {
    if (m_original >= 0) {
        // This moves whichever thread runs the destructor, so the object must be destroyed on the
        // thread that made it.
        if (m_ok) setns(m_original, CLONE_NEWNET);
        close(m_original);
    }
}

int runInIsolatedNetwork(const std::function<int()>& body) {
    // Output still buffered at the fork would be copied into the child and written twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return 255;
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0 || !interfaceUp("lo")) _exit(254);
        int code = body();
        // _exit skips the parent's exit handlers and static destructors, but also the stdio flush,
        // which is therefore done by hand. Only the low eight bits of the code reach the parent.
        std::fflush(nullptr);
        _exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 255;
    if (!WIFEXITED(status)) return 255;
    return WEXITSTATUS(status);
}

bool addDefaultRoute() {
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "tw-route0", "type", "veth", "peer", "name", "tw-route1"},
             {"ip", "addr", "add", "192.0.2.1/24", "dev", "tw-route0"},
             {"ip", "link", "set", "tw-route1", "up"},
             {"ip", "link", "set", "tw-route0", "up"},
             {"ip", "route", "add", "default", "via", "192.0.2.2", "dev", "tw-route0"},
         }) {
        auto r = runCommand(argv);
        if (!r.ok()) {
            std::fprintf(stderr, "%s %s: %s\n", argv[0].c_str(), argv[1].c_str(), r.output.c_str());
            return false;
        }
    }
    return true;
}

} // namespace tw::testing
