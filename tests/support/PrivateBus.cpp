/*
 * Runs a dbus-daemon of its own for a test, on a socket in a temporary directory. Starting builds
 * the command line, launches the daemon and waits for it to print its address, which proves it is
 * listening. The command line and address are kept, so a restart can bring up a new daemon at the
 * same place for clients that know the old one.
 */
#include "tests/support/PrivateBus.h"

#include "tests/support/Files.h"

#include <cstdio>
#include <signal.h>
#include <unistd.h>

namespace tw::test {

std::filesystem::path PrivateBus::defaultConfig() {
    return sourceDirectory() / "tests/data/dbus/private-bus.conf";
}

std::unique_ptr<PrivateBus> PrivateBus::start(const Options& options, std::string* whyNot) {
    auto fail = [&](const std::string& reason) -> std::unique_ptr<PrivateBus> {
        if (whyNot) *whyNot = reason;
        return nullptr;
    };
    const char* daemon = "/usr/bin/dbus-daemon";
    if (::access(daemon, X_OK) != 0) return fail("dbus-daemon is not installed (package dbus-daemon)");

    std::unique_ptr<PrivateBus> bus(new PrivateBus());
    bus->m_dir = std::make_unique<TempDir>("tw-bus");
    namespace fs = std::filesystem;
    // Other users need read and search permission on the directory to reach the socket inside it.
    if (options.openToAllUsers) {
        fs::permissions(bus->m_dir->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
    }
    const std::string socket = "unix:path=" + (bus->m_dir->path() / "bus").string();
    // With --nofork the daemon stays the process that was started, so signals and waits reach it.
    // Its address is printed to descriptor 3, the number also given to ChildProcess::start.
    std::vector<std::string> argv{daemon,
                                  "--config-file=" + options.config.string(),
                                  "--nofork",
                                  "--nopidfile",
                                  "--address=" + socket,
                                  "--print-address=3"};
    if (!options.extraGroupLine.empty()) {
        if (::access("/usr/bin/unshare", X_OK) != 0) return fail("unshare is not installed (package util-linux)");
        const fs::path groupFile = bus->m_dir->path() / "group";
        if (!fs::copy_file("/etc/group", groupFile)) return fail("cannot copy /etc/group");
        if (FILE* f = std::fopen(groupFile.c_str(), "a")) {
            std::fprintf(f, "%s\n", options.extraGroupLine.c_str());
            std::fclose(f);
        }
        // The daemon sees the extended group file through a bind mount in a private mount
        // namespace, so the system's own file is untouched. The shell takes the copy's path as $0
        // and the daemon's command as "$@"; exec then replaces the shell.
        argv.insert(argv.begin(), {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                   "mount --bind \"$0\" /etc/group && exec \"$@\"", groupFile.string()});
    }
    bus->m_argv = argv;
    bus->m_daemon = ChildProcess::start(argv, {}, 3);
    if (!bus->m_daemon) return fail("cannot start dbus-daemon");
    auto address = bus->m_daemon->waitFor("unix:", std::chrono::seconds(10));
    // For example, "path=/tmp/d/bus,guid=12" becomes "unix:path=/tmp/d/bus"; without a guid the
    // whole text is kept.
    if (!address) return fail("dbus-daemon did not print its address (config " + options.config.string() + ")");
    // Without the server's guid: a client then reaches a new daemon at the same place too (a bus that restarted).
    bus->m_address = "unix:" + address->substr(0, address->find(",guid="));
    return bus;
}

bool PrivateBus::restart(std::string* whyNot) {
    if (m_daemon) {
        // SIGKILL ends the daemon as a crash would, and the wait keeps the old and new ones from
        // overlapping.
        m_daemon->signal(SIGKILL);
        m_daemon->wait(std::chrono::seconds(30));
    }
    // The old socket file stays behind; the new daemon replaces it.
    m_daemon = ChildProcess::start(m_argv, {}, 3);
    if (!m_daemon) {
        if (whyNot) *whyNot = "cannot start dbus-daemon again";
        return false;
    }
    auto address = m_daemon->waitFor("unix:", std::chrono::seconds(30));
    // A different address counts as failure, because clients still hold the old one.
    if (!address || "unix:" + address->substr(0, address->find(",guid=")) != m_address) {
        if (whyNot) *whyNot = "dbus-daemon did not listen at " + m_address + " again";
        return false;
    }
    return true;
}

PrivateBus::~PrivateBus() {
    // There is no daemon when starting failed. Members are destroyed after this body, so the
    // daemon is stopped before its directory goes.
    if (m_daemon) {
        m_daemon->signal(SIGTERM);
        m_daemon->wait(std::chrono::seconds(5));
    }
}

} // namespace tw::test
