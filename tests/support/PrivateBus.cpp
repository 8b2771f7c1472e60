#include "tests/support/PrivateBus.h"

#include <signal.h>
#include <unistd.h>

namespace tw::test {

std::filesystem::path sourceDirectory() {
    return TW_SOURCE_DIR;
}

std::filesystem::path PrivateBus::defaultConfig() {
    return sourceDirectory() / "tests/data/dbus/private-bus.conf";
}

std::unique_ptr<PrivateBus> PrivateBus::start(std::string* whyNot, const std::filesystem::path& config) {
    auto fail = [&](const std::string& reason) -> std::unique_ptr<PrivateBus> {
        if (whyNot) *whyNot = reason;
        return nullptr;
    };
    const char* daemon = "/usr/bin/dbus-daemon";
    if (::access(daemon, X_OK) != 0) return fail("dbus-daemon is not installed (package dbus-daemon)");

    std::unique_ptr<PrivateBus> bus(new PrivateBus());
    bus->m_dir = std::make_unique<TempDir>("tw-bus");
    const std::string socket = "unix:path=" + (bus->m_dir->path() / "bus").string();
    bus->m_daemon = ChildProcess::start(
        {daemon, "--config-file=" + config.string(), "--nofork", "--nopidfile", "--address=" + socket,
         "--print-address=3"},
        {}, 3);
    if (!bus->m_daemon) return fail("cannot start dbus-daemon");
    auto address = bus->m_daemon->waitFor("unix:", std::chrono::seconds(10));
    if (!address) return fail("dbus-daemon did not print its address (config " + config.string() + ")");
    bus->m_address = "unix:" + *address;
    return bus;
}

PrivateBus::~PrivateBus() {
    if (m_daemon) {
        m_daemon->signal(SIGTERM);
        m_daemon->wait(std::chrono::seconds(5));
    }
}

} // namespace tw::test
