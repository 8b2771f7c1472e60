#pragma once

// A systemd-journald of a test's own: the test program runs again in a private mount namespace where /run/systemd,
// /run/log and /var/log/journal are empty tmpfs, and a journald started there (volatile storage, no rate limit)
// takes the program's log entries. It is stopped when the program exits.

#include <optional>
#include <string>

namespace tw::test {

/// Call first thing in main. In the program as started: runs it again inside the namespace (does not return) when
/// it can, else returns why not. In the program run again: starts the journald and returns nothing once it takes
/// entries, or why it does not.
std::optional<std::string> enterPrivateJournal(int argc, char** argv);

} // namespace tw::test
