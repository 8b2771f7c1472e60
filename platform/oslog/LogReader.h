#pragma once

// Reads the system log back: the journal entries that this process wrote through its loggers since the latest
// boot, for the log windows.

#include "base/Expected.h"

#include <chrono>
#include <string>
#include <vector>

namespace tw::oslog {

/// One entry as a log window shows it.
struct LogRecord {
    double time = 0; ///< when it was written, seconds since 1970
    std::string subsystem;
    std::string category;
    std::string message;
    bool operator==(const LogRecord&) const = default;
};

/// The entries of the current boot written by this process, from `afterBoot` after the boot on, whose subsystem is
/// one of `subsystems` (exactly), oldest first. An error text when the journal cannot be opened or read.
Expected<std::vector<LogRecord>, std::string>
readProcessLog(const std::vector<std::string>& subsystems,
               std::chrono::microseconds afterBoot = std::chrono::seconds(1));

} // namespace tw::oslog
