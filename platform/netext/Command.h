#pragma once

// Runs a system program (the firewall tools) without a shell and collects what it printed.

#include <string>
#include <vector>

namespace tw::platform {

struct CommandResult {
    /// The exit status; -1 when the program could not be started or was killed by a signal.
    int exitCode = -1;
    /// Standard output and standard error together.
    std::string output;
    bool ok() const { return exitCode == 0; }
};

/// Runs argv[0] (looked up in PATH, then in /usr/sbin and /sbin) with `input` on its standard input.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = {});

} // namespace tw::platform
