#pragma once

// Diagnostic lines that the cloud client and the location store print to standard output rather than the
// log.

#include <cstdio>
#include <string>
#include <string_view>

namespace tw::app {

/// Writes the text and a newline to standard output at once (one write, flushed).
inline void printLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace tw::app
