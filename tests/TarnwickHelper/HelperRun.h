#pragma once

// The staged TarnwickHelper program run by a test: on a virtual display, with a session bus and an extension bus
// given, its log on standard error read back line by line.

#include "tests/support/ChildProcess.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tw::helper::test {

struct HelperRunConfig {
    std::string program;
    std::string display;
    std::string sessionBus;
    std::string extensionBus;
    /// TARNWICK_CONTAINER_ROOT: where the helper keeps its defaults (a directory of the test's own).
    std::string containerRoot;
};

/// Under the address sanitizer the program's exit-time leak check is left out: the X platform plugin and the GL
/// drivers it loads leave allocations whose stacks end in unloaded modules, which no suppression can name. The
/// helper's own objects are leak-checked by the tests that run them in process.
inline std::unique_ptr<tw::test::ChildProcess> startHelper(const HelperRunConfig& c) {
    return tw::test::ChildProcess::start({c.program},
                                         {{"DISPLAY", c.display},
                                          {"QT_QPA_PLATFORM", "xcb"},
                                          {"DBUS_SESSION_BUS_ADDRESS", c.sessionBus},
                                          {"TARNWICK_BUS_ADDRESS", c.extensionBus},
                                          {"TARNWICK_CONTAINER_ROOT", c.containerRoot},
                                          {"TARNWICK_LOG_STDERR", "1"},
                                          {"TARNWICK_COLOR_SCHEME", "light"},
                                          {"LSAN_OPTIONS", "detect_leaks=0"}},
                                         2);
}

/// The `occurrence`th log line of the program (its stderr) that holds `text`; waits up to `timeout`.
inline std::optional<std::string> waitForLog(tw::test::ChildProcess& helper, const std::string& text,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                             std::size_t occurrence = 1) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::size_t seen = 0;
        for (const auto& line : helper.linesStartingWith("")) {
            if (line.find(text) != std::string::npos && ++seen == occurrence) return line;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

/// The output of a shell command (DISPLAY as this process has it).
inline std::string shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

/// The X window of the panel while it is shown, empty otherwise.
inline std::string visiblePanel() {
    return shell("xdotool search --onlyvisible --name '^Tarnwick Helper$' 2>/dev/null | head -n1");
}

} // namespace tw::helper::test
