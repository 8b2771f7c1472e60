/*
 * The program passes through enterPrivateJournal twice, and an environment variable tells the
 * passes apart. The first pass checks for root and for the two tools, sets the variable and
 * replaces the process with unshare, which runs the same binary with the same arguments in a new
 * mount namespace. The second pass clears the variable, covers the journal directories with tmpfs,
 * writes a configuration, starts journald and polls for its socket. A failure in either pass comes
 * back as text; an empty optional means the socket is there.
 */
#include "tests/Tarnwick/common/PrivateJournal.h"

#include "tests/support/TiedChild.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace tw::test {

namespace {

constexpr const char* kStateVariable = "TW_PRIVATE_JOURNAL";
constexpr const char* kJournald = "/lib/systemd/systemd-journald";
constexpr const char* kUnshare = "/usr/bin/unshare";

// Stays -1 while no journald has been started. stopJournald tests for this because kill with a pid
// of -1 signals all processes the caller may signal.
pid_t g_journald = -1;

void stopJournald() {
    if (g_journald <= 0) return;
    ::kill(g_journald, SIGTERM);
    ::waitpid(g_journald, nullptr, 0);
    g_journald = -1;
}

bool exists(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0;
}

std::optional<std::string> mountTmpfs(const char* where) {
    if (::mount("tmpfs", where, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return std::string("cannot mount a tmpfs on ") + where + ": " + std::strerror(errno);
    return std::nullopt;
}

std::optional<std::string> startJournald() {
    // Nothing of the machine's own journal is seen or written here.
    for (const char* where : {"/run/systemd", "/run/log"}) {
        ::mkdir(where, 0755);
        if (auto why = mountTmpfs(where)) return why;
    }
    if (exists("/var/log/journal")) {
        if (auto why = mountTmpfs("/var/log/journal")) return why;
    }
    ::mkdir("/run/systemd/journal", 0755);
    ::mkdir("/run/systemd/journald.conf.d", 0755);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before journald is spawned and reads it.
    std::ofstream("/run/systemd/journald.conf.d/tests.conf")
        << "[Journal]\nStorage=volatile\nRateLimitBurst=0\nForwardToSyslog=no\nForwardToWall=no\nReadKMsg=no\n";

    // Tied to the test: a crashed test leaves no journald behind in its mount namespace.
    g_journald = spawnTiedChild({kJournald}, currentEnvironment(),
                                ChildSetup().open(1, "/dev/null", O_WRONLY).open(2, "/dev/null", O_WRONLY));
    if (g_journald < 0) return std::string("cannot start systemd-journald: ") + std::strerror(errno);
    std::atexit(stopJournald);
    // A start-up wait: the socket appears once journald listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!exists("/run/systemd/journal/socket")) {
        if (std::chrono::steady_clock::now() > deadline) return std::string("systemd-journald did not open its socket");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> enterPrivateJournal(int argc, char** argv) {
    const char* state = std::getenv(kStateVariable);
    // The variable is cleared on this pass so that programs the test starts do not inherit it and
    // take themselves for the second pass.
    if (state && std::string(state) == "inside") {
        ::unsetenv(kStateVariable);
        return startJournald();
    }
    if (::geteuid() != 0) return std::string("a private journal needs root (a mount namespace)");
    if (!exists(kJournald)) return std::string("systemd-journald is not installed (package systemd)");
    if (!exists(kUnshare)) return std::string("unshare is not installed (package util-linux)");
    ::setenv(kStateVariable, "inside", 1);
    std::vector<char*> args{const_cast<char*>(kUnshare), const_cast<char*>("--mount"),
                            const_cast<char*>("--propagation"), const_cast<char*>("private"), const_cast<char*>("--")};
    char self[4096];
    // readlink adds no terminator, so one byte of the buffer is kept back for the one written
    // below.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::string("cannot find this program");
    self[n] = '\0';
    args.push_back(self);
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(kUnshare, args.data());
    ::unsetenv(kStateVariable);
    return std::string("cannot run unshare: ") + std::strerror(errno);
}

} // namespace tw::test
