/*
 * Starts a program that the kernel kills when the thread that started it ends. spawnTiedChild
 * prepares arguments, environment and paths, then forks; runChild ties the child to its parent,
 * applies the ChildSetup steps, resets signals and calls execve. A pipe carries an errno back if
 * one of those later steps fails, so the caller learns of it from the return value.
 */
#include "tests/support/TiedChild.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tw::test {

ChildSetup& ChildSetup::open(int fd, std::string path, int flags) {
    m_steps.push_back({fd, -1, std::move(path), flags});
    return *this;
}

ChildSetup& ChildSetup::dup(int source, int fd) {
    m_steps.push_back({fd, source, {}, 0});
    return *this;
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e)
        out.emplace_back(*e);
    return out;
}

std::string tiedCommandPrefix() {
    return std::string(TW_TIED_RUN) + " " + std::to_string(::getpid());
}

void tieToParent(pid_t parent) {
    // The parent may have ended between fork and prctl, and then no signal would come; a changed
    // parent id shows that.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
}

namespace {

/// Between fork and exec only system calls run (other threads of the test may hold locks that the child would
/// wait on forever); everything they need is made before the fork.
[[noreturn]] void runChild(pid_t parent, const char* path, char* const* argv, char* const* envp,
                           const std::vector<ChildSetup::Step>& steps, const std::vector<const char*>& paths,
                           int errorPipe) {
    auto fail = [errorPipe] {
        const int error = errno;
        [[maybe_unused]] ssize_t n = ::write(errorPipe, &error, sizeof error);
        ::_exit(127);
    };
    tieToParent(parent);
    // Order matters, as a step sees what earlier ones left: open(1, "log") followed by dup(1, 2)
    // sends both outputs to the log.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        if (step.source < 0) {
            const int fd = ::open(paths[i], step.flags, 0644);
            if (fd < 0) fail();
            if (fd != step.fd) {
                if (::dup2(fd, step.fd) < 0) fail();
                ::close(fd);
            }
        } else if (step.source == step.fd) {
            // dup2 onto the same descriptor does nothing and would leave a close-on-exec flag set,
            // so the flag is cleared directly.
            if (::fcntl(step.fd, F_SETFD, 0) < 0) fail(); // keep it open across exec
        } else if (::dup2(step.source, step.fd) < 0) {
            fail();
        }
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across exec, as does the signal mask cleared below.
    for (int signo = 1; signo < NSIG; ++signo)
        ::sigaction(signo, &action, nullptr); // fails harmlessly for SIGKILL, SIGSTOP and the reserved ones
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    fail();
    ::_exit(127);
}

} // namespace

pid_t spawnTiedChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                     const ChildSetup& setup) {
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> args = argv, env = environment;
    std::vector<char*> argp, envp;
    for (auto& a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // One entry for each step, empty for a dup, so that runChild can use the same index for both
    // lists.
    std::vector<const char*> paths;
    for (const auto& step : setup.steps())
        paths.push_back(step.path.c_str());

    int report[2];
    // Close-on-exec makes a successful execve close the child's end, so the parent reads 0 bytes;
    // a failure sends a whole int.
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        // Kept because the closes may change errno.
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        errno = error;
        return -1;
    }
    if (pid == 0) runChild(parent, argp[0], argp.data(), envp.data(), setup.steps(), paths, report[1]);

    ::close(report[1]);
    // The pipe closes at the program's start; an error number comes through it when the child could not get there.
    int error = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // The child has failed and is exiting; waiting for it here leaves no zombie, since the caller
    // gets no process id.
    if (n == static_cast<ssize_t>(sizeof error)) {
        ::waitpid(pid, nullptr, 0);
        errno = error;
        return -1;
    }
    return pid;
}

} // namespace tw::test
