// Runs a program for as long as a test process lives: tw_tied_run <test pid> <program> [arguments...]
//
// For programs that a test cannot start itself and tie to its own life (TiedChild.h): those a private bus starts
// on demand (bus activation) are children of the bus, and they must outlive a bus that the test restarts. The
// program runs as a child of this one; when it ends, this one ends with its status; when the test process ends
// (however it ends: a crash, the runner's timeout), the program is killed.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/// A descriptor that becomes readable when the process ends (the C library's declaration lacks C linkage here).
int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tw_tied_run <test pid> <program> [arguments...]\n");
        return 2;
    }
    char* end = nullptr;
    const long test = std::strtol(argv[1], &end, 10);
    if (*end != '\0' || test <= 0) {
        std::fprintf(stderr, "tw_tied_run: not a process id: %s\n", argv[1]);
        return 2;
    }
    const int testFd = pidfdOpen(static_cast<pid_t>(test));
    if (testFd < 0) {
        std::fprintf(stderr, "tw_tied_run: the test (process %ld) is gone: %s\n", test, std::strerror(errno));
        return 2;
    }
    const pid_t self = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("tw_tied_run: fork");
        return 2;
    }
    if (child == 0) {
        // Should this runner be killed, the program goes with it.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != self) ::_exit(127);
        ::execvp(argv[2], argv + 2);
        std::fprintf(stderr, "tw_tied_run: cannot run %s: %s\n", argv[2], std::strerror(errno));
        ::_exit(127);
    }
    const int childFd = pidfdOpen(child);
    for (;;) {
        pollfd fds[2] = {{testFd, POLLIN, 0}, {childFd, POLLIN, 0}};
        const int ready = ::poll(fds, childFd >= 0 ? 2 : 1, childFd >= 0 ? -1 : 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            ::kill(child, SIGKILL); // the test is gone
            ::waitpid(child, nullptr, 0);
            return 137;
        }
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return 2;
}
