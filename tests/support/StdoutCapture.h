#pragma once

// Collects what the process writes to standard output while it lives (diagnostic lines that go there
// rather than to the log), for test frameworks without a capture of their own.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tw::testsupport {

class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        char name[] = "/tmp/tw-stdout-XXXXXX";
        m_fd = ::mkstemp(name);
        if (m_fd < 0) return;
        ::unlink(name);
        m_saved = ::dup(STDOUT_FILENO);
        ::dup2(m_fd, STDOUT_FILENO);
    }
    ~StdoutCapture() {
        restore();
        if (m_fd >= 0) ::close(m_fd);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    /// Gives standard output back (also done by the destructor); what was written stays readable. Stop before
    /// a test framework that reports on standard output reports a failure.
    void stop() { restore(); }

    /// Everything written so far.
    std::string text() const {
        std::fflush(stdout);
        std::string out;
        if (m_fd < 0) return out;
        char buffer[4096];
        off_t offset = 0;
        ssize_t n;
        while ((n = ::pread(m_fd, buffer, sizeof buffer, offset)) > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        return out;
    }
    /// Everything written so far, line by line.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string all = text();
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            out.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

private:
    void restore() {
        if (m_saved < 0) return;
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }

    int m_fd = -1;
    int m_saved = -1;
};

} // namespace tw::testsupport
