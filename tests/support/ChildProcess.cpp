/*
 * Starts a program on pipes and gives a test access to its output line by line. One reader thread
 * per output pipe appends lines to m_lines, with a matching flag in m_consumed, under m_mutex;
 * waitFor and allOutput sleep on m_changed until a reader wakes them. wait() and running() reap
 * the child once and keep its status, and m_reaped then stops further signals to its id. That
 * state is not under the mutex, so those calls belong on one thread.
 */
#include "tests/support/ChildProcess.h"

#include "tests/support/TiedChild.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tw::test {

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const std::map<std::string, std::string>& environment, int outputFd) {
    int in[2], out[2], extra[2] = {-1, -1};
    // Close-on-exec keeps these ends out of other programs started meanwhile; a stray copy of a
    // write end would hold back the end of file that its reader waits for.
    if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
    if (outputFd >= 0 && ::pipe2(extra, O_CLOEXEC) != 0) return nullptr;

    // A map holds one value per name, so the caller's entries replace inherited ones instead of
    // standing beside them as duplicates.
    std::map<std::string, std::string> env;
    for (const auto& entry : currentEnvironment()) {
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : environment)
        env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env)
        envStrings.push_back(k + "=" + v);

    ChildSetup setup;
    setup.dup(in[0], 0).dup(out[1], 1);
    if (outputFd >= 0) setup.dup(extra[1], outputFd);
    // Tied to the test: a test that crashes or is killed takes its children with it.
    const pid_t pid = spawnTiedChild(argv, envStrings, setup);
    ::close(in[0]);
    ::close(out[1]);
    // The parent gives up all of the child's ends; a write end left open here would keep a reader
    // from ever finishing.
    if (extra[1] >= 0) ::close(extra[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        if (extra[0] >= 0) ::close(extra[0]);
        return nullptr;
    }

    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->m_pid = pid;
    child->m_stdin = in[1];
    // The thread uses the bare object pointer, which is why the destructor joins it; readLines
    // closes the descriptor it was given.
    child->m_readers.emplace_back([c = child.get(), fd = out[0]] { c->readLines(fd); });
    if (extra[0] >= 0) child->m_readers.emplace_back([c = child.get(), fd = extra[0]] { c->readLines(fd); });
    return child;
}

ChildProcess::~ChildProcess() {
    if (m_stdin >= 0) ::close(m_stdin);
    if (!m_reaped) {
        ::kill(m_pid, SIGKILL);
        wait(std::chrono::seconds(5));
    }
    // Joined only after the child is dead: a reader returns at end of file, which a program still
    // running could put off for ever.
    for (auto& reader : m_readers) {
        if (reader.joinable()) reader.join();
    }
}

void ChildProcess::readLines(int fd) {
    std::string pending;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A read may stop in mid-line: after "ab\ncd" the line "ab" is stored and "cd" waits in
        // pending for its line feed. The lock is taken only after the read, so a silent child does
        // not block callers.
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0, eol;
        std::lock_guard lock(m_mutex);
        while ((eol = pending.find('\n', start)) != std::string::npos) {
            m_lines.push_back(pending.substr(start, eol - start));
            m_consumed.push_back(false);
            start = eol + 1;
        }
        pending.erase(0, start);
        m_changed.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(m_mutex);
    // Counted after the last line is stored, so once all readers are counted, allOutput has the
    // complete list.
    ++m_closedReaders;
    m_changed.notify_all();
}

std::string ChildProcess::allOutput(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, timeout, [this] { return m_closedReaders == m_readers.size(); });
    std::string all;
    for (const auto& line : m_lines)
        all += line + "\n";
    return all;
}

bool ChildProcess::send(const std::string& line) {
    std::string text = line + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // A pipe may accept only part of the text, so the loop continues with the rest.
        ssize_t n = ::write(m_stdin, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> ChildProcess::waitFor(const std::string& prefix, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t scanned = 0;
    for (;;) {
        for (std::size_t i = 0; i < m_lines.size(); ++i) {
            if (m_consumed[i] || m_lines[i].compare(0, prefix.size(), prefix) != 0) continue;
            // Marked as taken, so a second wait for the same prefix gets the next matching line.
            m_consumed[i] = true;
            return m_lines[i].substr(prefix.size());
        }
        scanned = m_lines.size();
        // The lock is held from the scan until the wait begins, so no line can slip in between
        // unnoticed.
        if (m_changed.wait_until(lock, deadline, [&] { return m_lines.size() != scanned; }) == false) {
            return std::nullopt;
        }
    }
}

std::vector<std::string> ChildProcess::linesStartingWith(const std::string& prefix) {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& line : m_lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
}

void ChildProcess::signal(int signo) {
    if (!m_reaped) ::kill(m_pid, signo);
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (m_reaped) return m_status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_reaped = true;
            m_status = status;
            return status;
        }
        if (r < 0 && errno != EINTR) {
            m_reaped = true;
            return m_status;
        }
        // Past the deadline the child is killed; SIGKILL cannot be caught, so the blocking waitpid
        // can follow.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            m_reaped = true;
            m_status = status;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool ChildProcess::running() {
    if (m_reaped) return false;
    int status = 0;
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    // Asking also reaps an ended child. waitpid hands out the status only once, so it is kept for
    // a later wait().
    if (r == m_pid) {
        m_reaped = true;
        m_status = status;
        return false;
    }
    return true;
}

} // namespace tw::test
