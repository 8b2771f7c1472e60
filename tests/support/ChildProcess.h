#pragma once

// A program run by a test, with its standard input and output on pipes: the test writes command lines and
// waits for answer lines. Lines are read by a thread of its own, so waiting never blocks on the pipe. The program
// dies with the thread that started it (TiedChild.h), so a test that crashes leaves none behind.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tw::test {

class ChildProcess {
public:
    /// Starts argv[0] with argv; `environment` adds to or replaces this process's variables. Extra file
    /// descriptors: `outputFd` >= 0 makes the child's descriptor of that number a pipe whose lines are read
    /// like standard output (dbus-daemon's --print-address). Nothing when the program cannot be started.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                               const std::map<std::string, std::string>& environment = {},
                                               int outputFd = -1);
    ~ChildProcess();

    pid_t pid() const { return m_pid; }

    /// Writes one line to the child's standard input.
    bool send(const std::string& line);
    /// The first unread line that starts with `prefix` (the rest of it), waiting up to `timeout`; earlier lines
    /// that do not match stay unread for later waits.
    std::optional<std::string> waitFor(const std::string& prefix,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// Every line read so far that starts with `prefix`, consumed or not.
    std::vector<std::string> linesStartingWith(const std::string& prefix);

    /// Everything the child wrote, once it closed its output (or `timeout` passed), one line per line.
    std::string allOutput(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    /// Sends a signal; then wait() reaps the child.
    void signal(int signo);
    /// Waits for the child to end (up to `timeout`, then kills it); its exit status as waitpid reports it.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running();

private:
    ChildProcess() = default;
    void readLines(int fd);

    pid_t m_pid = -1;
    int m_stdin = -1;
    bool m_reaped = false;
    int m_status = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::vector<bool> m_consumed;
    std::size_t m_closedReaders = 0;
    std::vector<std::thread> m_readers;
};

} // namespace tw::test
