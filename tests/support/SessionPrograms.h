#pragma once

// The programs a test started into a session of its own, found as the test owns them: by program name and by the
// session bus they were given (DBUS_SESSION_BUS_ADDRESS in /proc/<pid>/environ). Programs of other sessions (the
// installed product, another test run of the same build tree) are never counted or ended.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tw::test {

/// The processes whose executable is named `program` and whose session bus is `sessionAddress`.
inline std::vector<pid_t> programsOnSessionBus(const std::string& program, const std::string& sessionAddress) {
    const std::string marker = "DBUS_SESSION_BUS_ADDRESS=" + sessionAddress;
    std::vector<pid_t> found;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        const auto exe = std::filesystem::read_symlink(it->path() / "exe", linkError);
        if (linkError || exe.filename() != program) continue;
        std::ifstream in(it->path() / "environ", std::ios::binary);
        const std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (('\0' + environ).find('\0' + marker + '\0') == std::string::npos) continue;
        found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

/// Sends SIGTERM to those processes and waits up to `timeout` for them to go; true when none is left.
inline bool endProgramsOnSessionBus(const std::string& program, const std::string& sessionAddress,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    for (pid_t pid : programsOnSessionBus(program, sessionAddress))
        ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!programsOnSessionBus(program, sessionAddress).empty()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace tw::test
