#pragma once

// Runs a piece of a test in a network namespace of its own, in a child process: the namespace has only the
// loopback interface (brought up), so nothing the piece sends can leave the machine, and whatever it sets up
// (routes, firewall rules) goes away with the child.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace tw::testsupport {

/// Why namespaces cannot be used here, or empty when they can.
inline std::string networkNamespaceUnavailable() {
    if (geteuid() != 0) return "needs root to create a network namespace";
    pid_t pid = fork();
    if (pid < 0) return "cannot fork";
    if (pid == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "unshare(CLONE_NEWNET) is not permitted here";
    return {};
}

/// Brings an interface up (in the calling process's namespace).
inline bool interfaceUp(const char* name) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

/// Forks; the child enters a new network namespace, brings lo up and runs `body`, whose result is the
/// child's exit code (0 = passed). Returns that code, or 255 when the child could not be set up or died.
/// The body reports details on stderr; it must not rely on threads of the parent.
inline int runInIsolatedNetwork(const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return 255;
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0 || !interfaceUp("lo")) _exit(254);
        int code = body();
        std::fflush(nullptr);
        _exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 255;
    if (!WIFEXITED(status)) return 255;
    return WEXITSTATUS(status);
}

} // namespace tw::testsupport
