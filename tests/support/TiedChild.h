#pragma once

// Programs a test starts die with the test. A test that crashes or is killed (a segmentation fault, the runner's
// timeout) runs no destructor, and a child left behind (a private bus daemon, a server) would live on; worse, one
// that holds the runner's output pipe keeps the runner waiting for it until the test's timeout. So every child is
// started with the kernel's parent-death signal: it gets SIGKILL when the thread that started it ends, which for
// a test's main thread is when the test process ends, however it ends.

#include <string>
#include <sys/types.h>
#include <vector>

namespace tw::test {

/// What the child's descriptors are before the program runs, applied in order.
class ChildSetup {
public:
    /// Opens `path` with `flags` (mode 0644 when it creates) as descriptor `fd` of the child.
    ChildSetup& open(int fd, std::string path, int flags);
    /// Makes the parent's descriptor `source` descriptor `fd` of the child (open across the program's start).
    ChildSetup& dup(int source, int fd);

    struct Step {
        int fd;
        int source; ///< -1 for an open
        std::string path;
        int flags;
    };
    const std::vector<Step>& steps() const { return m_steps; }

private:
    std::vector<Step> m_steps;
};

/// Starts the program at `argv[0]` (a path) with `argv` and `environment` ("NAME=value" each), tied to the calling
/// thread as above, with default signal handling and no blocked signals. The child's process id, or -1 with errno
/// set when it could not be started (the program itself could not be run included).
pid_t spawnTiedChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                     const ChildSetup& setup = {});

/// The environment of this process, "NAME=value" each.
std::vector<std::string> currentEnvironment();

/// The start of a command (for a shell: "<runner> <this process's id>") that runs the rest of the command for as long
/// as this test process lives, for programs that a bus starts on demand (their service file's Exec line): they are
/// the bus's children, and outlive a bus that the test restarts, but not the test.
std::string tiedCommandPrefix();

/// For a child made with fork(): ties it to `parent` (the process id fork() was called in), or ends it at once
/// when the parent is gone already. Only system calls: safe to call first thing in the child.
void tieToParent(pid_t parent);

} // namespace tw::test
