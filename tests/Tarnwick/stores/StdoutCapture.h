/*
 * Points the standard output descriptor at a temporary file, so that buffered and direct writes
 * both land there. The first call of lines(), or else the destructor, puts the real output back.
 */
#pragma once

// Collects what the process writes to standard output while it lives.

#include <QString>
#include <QStringList>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tw::test {

class StdoutCapture {
public:
    StdoutCapture() {
        // Text buffered earlier belongs to the real output and would otherwise end up in the
        // capture.
        std::fflush(stdout);
        m_file = std::tmpfile();
        m_saved = ::dup(STDOUT_FILENO);
        ::dup2(::fileno(m_file), STDOUT_FILENO);
    }
    ~StdoutCapture() {
        restore();
        std::fclose(m_file);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    /// The lines written so far (ends the capture).
    QStringList lines() {
        restore();
        std::string text;
        std::rewind(m_file);
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
            text.append(buffer, n);
        return QString::fromStdString(text).split(u'\n', Qt::SkipEmptyParts);
    }

private:
    void restore() {
        // The destructor comes here again after lines(); -1 marks the output as already put back.
        if (m_saved < 0) return;
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }

    std::FILE* m_file = nullptr;
    int m_saved = -1;
};

} // namespace tw::test
