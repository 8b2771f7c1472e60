/*
 * Starts a child process with pipes on its standard streams, writes the input and gathers the
 * output in one poll loop, then reaps the child and turns its wait status into an exit code. The
 * program name is resolved in the parent first, because posix_spawn does not search PATH itself.
 * The call blocks until the child's output reaches its end and the child has exited; there is no
 * timeout.
 */
#include "platform/netext/Command.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tw::platform {

namespace {

// A name with a slash is used as it is; otherwise the first executable match wins, PATH before the
// fixed directories. With PATH=/usr/local/bin, "iptables" is tried in /usr/local/bin, then in
// /usr/sbin.
std::string resolveProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        // POSIX reads an empty PATH entry as the current directory; here it is skipped.
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return name;
}

} // namespace

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input) {
    CommandResult result;
    if (argv.empty()) return result;
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child, while the dup2 copies on 0, 1
    // and 2 survive. Otherwise the child would hold the write end of its own input and never see
    // it end.
    if (pipe2(in, O_CLOEXEC) != 0) return result;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);

    std::string program = resolveProgram(argv[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // While this write end stays open here, read could never report the end of the output.
    close(out[1]);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        result.output = std::string("cannot start ") + argv[0] + ": " + strerror(rc);
        return result;
    }

    // Feed the input and read the output together so that neither pipe can fill up and stall the child.
    size_t written = 0;
    // Closing at once gives the child an immediate end of input; -1 keeps the descriptor out of
    // the poll set.
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    // A child that exits early must not kill us with SIGPIPE while we write its input: the signal is held
    // for this thread only and discarded afterwards.
    sigset_t pipeSet, previousMask;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &previousMask);
    char buf[4096];
    bool outOpen = true;
    while (outOpen) {
        pollfd fds[2];
        int n = 0;
        fds[n++] = {out[0], POLLIN, 0};
        if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) {
            ssize_t r = read(out[0], buf, sizeof buf);
            if (r > 0) {
                result.output.append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                outOpen = false;
            }
        }
        if (n > 1 && fds[1].revents) {
            ssize_t w = write(in[1], input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            // A lasting error such as EPIPE counts as all input written: the pipe is closed, and
            // the output is still read to its end.
            if (w < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
            if (written >= input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    timespec zero{};
    // A pending SIGPIPE has to be taken before the old mask returns, or it would be delivered at
    // that moment.
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    if (in[1] >= 0) close(in[1]);
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace tw::platform
