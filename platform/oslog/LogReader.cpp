/*
 * Collects this process's own journal entries for the current boot and copies them into records.
 * Match filters narrow the journal first, then a seek to the start time and a forward walk visit
 * the entries, whose values are read through field. A failure in the setup or the walk ends in an
 * error text, while a missing subsystem or category just stays empty.
 */
#include "platform/oslog/LogReader.h"

#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string_view>

namespace tw::oslog {

namespace {

struct JournalCloser {
    void operator()(sd_journal* j) const { sd_journal_close(j); }
};

// Expects the negative errno that sd-journal returns: with r = -EACCES the text ends in
// "Permission denied".
std::string failure(const char* what, int r) {
    return std::string("The log store cannot be ") + what + ": " + std::strerror(-r);
}

/// The value of a field of the current entry ("" when the entry has none).
std::string field(sd_journal* j, const char* name) {
    const void* data = nullptr;
    size_t length = 0;
    if (sd_journal_get_data(j, name, &data, &length) < 0) return {};
    std::string_view text(static_cast<const char*>(data), length);
    // The data is the whole "NAME=value" without a terminating zero: for "CATEGORY=net" the prefix
    // is 8 + 1 = 9, leaving "net".
    const std::size_t prefix = std::strlen(name) + 1; // "NAME="
    return text.size() >= prefix ? std::string(text.substr(prefix)) : std::string();
}

} // namespace

Expected<std::vector<LogRecord>, std::string> readProcessLog(const std::vector<std::string>& subsystems,
                                                             std::chrono::microseconds afterBoot) {
    std::vector<LogRecord> records;
    // Without a subsystem match the other two would let entries of every subsystem through.
    if (subsystems.empty()) return records;
    sd_journal* raw = nullptr;
    int r = sd_journal_open(&raw, SD_JOURNAL_LOCAL_ONLY);
    if (r < 0) return unexpected(failure("opened", r));
    std::unique_ptr<sd_journal, JournalCloser> journal(raw);

    sd_id128_t boot;
    r = sd_id128_get_boot(&boot);
    if (r < 0) return unexpected(failure("read (no boot id)", r));
    char bootText[SD_ID128_STRING_MAX];
    sd_id128_to_string(boot, bootText);
    // Process ids are reused after a restart, so the pid alone could match entries of an earlier
    // boot.
    const std::string bootMatch = std::string("_BOOT_ID=") + bootText;
    const std::string pidMatch = "_PID=" + std::to_string(::getpid());
    // Fields of one name are alternatives, different names all must hold.
    for (const auto& subsystem : subsystems) {
        const std::string match = "SUBSYSTEM=" + subsystem;
        if ((r = sd_journal_add_match(raw, match.data(), match.size())) < 0) return unexpected(failure("read", r));
    }
    if ((r = sd_journal_add_match(raw, pidMatch.data(), pidMatch.size())) < 0) return unexpected(failure("read", r));
    if ((r = sd_journal_add_match(raw, bootMatch.data(), bootMatch.size())) < 0) return unexpected(failure("read", r));
    r = sd_journal_seek_monotonic_usec(raw, boot, static_cast<std::uint64_t>(afterBoot.count()));
    if (r < 0) return unexpected(failure("positioned", r));

    while ((r = sd_journal_next(raw)) > 0) {
        std::uint64_t usec = 0;
        sd_id128_t entryBoot;
        std::uint64_t monotonic = 0;
        // The start is checked again for each entry: with a start of one second, 999999
        // microseconds is skipped and 1000000 kept. An entry whose monotonic time cannot be read
        // passes this check.
        if (sd_journal_get_monotonic_usec(raw, &monotonic, &entryBoot) >= 0 &&
            monotonic < static_cast<std::uint64_t>(afterBoot.count()))
            continue;
        const void* data = nullptr;
        size_t length = 0;
        if (sd_journal_get_data(raw, "MESSAGE", &data, &length) < 0) continue; // not a log message
        sd_journal_get_realtime_usec(raw, &usec);
        LogRecord record;
        record.time = double(usec) / 1e6;
        record.subsystem = field(raw, "SUBSYSTEM");
        record.category = field(raw, "CATEGORY");
        record.message = field(raw, "MESSAGE");
        records.push_back(std::move(record));
    }
    // Zero means the end was reached; on a negative result the records read so far are dropped.
    if (r < 0) return unexpected(failure("read", r));
    return records;
}

} // namespace tw::oslog
