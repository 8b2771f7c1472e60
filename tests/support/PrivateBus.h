#pragma once

// A dbus-daemon of a test's own, on a socket in a temporary directory, with our test configuration
// (tests/data/dbus/private-bus.conf) or another one. It is stopped and its directory removed when the object
// goes. Tests point the programs at it through TARNWICK_BUS_ADDRESS or BusAddress::at(address()).

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tw::test {

class PrivateBus {
public:
    struct Options {
        std::filesystem::path config = defaultConfig();
        /// A line added to /etc/group as the daemon sees it ("tarnwick:x:64990:"): the daemon then runs in a
        /// mount namespace of its own where a copy of /etc/group with that line is mounted over the real one.
        std::string extraGroupLine;
        /// Lets other users reach the socket (for peers that run as another user).
        bool openToAllUsers = false;
    };

    /// Starts the daemon and waits until it listens. Nothing (with the reason in `whyNot`) when dbus-daemon is
    /// missing or does not start.
    static std::unique_ptr<PrivateBus> start(std::string* whyNot = nullptr) { return start(Options{}, whyNot); }
    static std::unique_ptr<PrivateBus> start(const Options& options, std::string* whyNot = nullptr);
    static std::filesystem::path defaultConfig();
    ~PrivateBus();

    /// The D-Bus address, "unix:path=/tmp/tw-bus-XXXXXX/bus" (no guid: it holds across a restart).
    const std::string& address() const { return m_address; }
    pid_t pid() const { return m_daemon->pid(); }

    /// Kills the daemon (SIGKILL: every connection breaks at once) and starts a new one at the same address;
    /// false (with the reason) when the new one does not listen.
    bool restart(std::string* whyNot = nullptr);

private:
    PrivateBus() = default;

    std::unique_ptr<TempDir> m_dir;
    std::unique_ptr<ChildProcess> m_daemon;
    std::string m_address;
    std::vector<std::string> m_argv;
};

} // namespace tw::test
