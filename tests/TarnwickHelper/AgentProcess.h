#pragma once

// The real extension's IPC endpoint (AgentXPC) in a process of its own, for the helper's tests: the test program
// runs a copy of itself with `--agent <bus address> <directory> [active]`, which serves the extension's bus name
// until its standard input closes. It can be stopped (SIGSTOP), killed and started again like the daemon.
//
// Commands on standard input, one a line:    answers on standard output:
//   active 0|1   the filter's state           ok
//   push 0|1     updateProtectionStatus       ok
//   clients      the filed apps               clients <identifier>=<unique name> ...
// and "ready" once it listens, "log <message>" for each of its log lines.

namespace tw::helper::test {

/// Runs the endpoint when argv asks for it; -1 when it does not (the program runs its tests).
int runAgentIfAsked(int argc, char** argv);

} // namespace tw::helper::test
