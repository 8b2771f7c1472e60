#pragma once

// Runs a program as a person would from a shell, to its end, for tests of command-line tools.

#include <cstdio>
#include <string>

namespace tw::test {

struct ProgramRun {
    /// The wait status (WIFEXITED, WEXITSTATUS), -1 when the shell could not be started.
    int status = -1;
    /// Standard output and standard error together.
    std::string output;
};

/// Runs `commandLine` through /bin/sh with stderr joined to stdout.
inline ProgramRun runProgram(const std::string& commandLine) {
    ProgramRun run;
    FILE* pipe = ::popen((commandLine + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    run.status = ::pclose(pipe);
    return run;
}

} // namespace tw::test
