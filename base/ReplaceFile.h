#pragma once

// Writes a file whole or not at all, for files that another process may read at any moment (the rules files
// in the Filters directory). The bytes go to a temporary file in the same directory, which is given its
// mode and modification time, flushed to disk and then renamed over the target: a reader sees either the old
// file or the complete new one, already carrying its final time stamp, never a torn or wrongly dated file.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

struct ReplaceFileOptions {
    /// Permission bits of the new file.
    mode_t mode = 0644;
    /// Modification time of the new file in seconds since 1970; none: the time of writing.
    std::optional<double> modificationTime;
    /// Leave a file that exists at the target when the rename comes (another writer was faster): the
    /// temporary file is removed and the outcome is `existed`.
    bool keepExisting = false;
};

enum class ReplaceFileOutcome {
    written,    ///< the new file is in place
    existed,    ///< keepExisting, and a file was there: nothing changed
    failed,     ///< nothing changed: the bytes could not be written, flushed or renamed into place
    notStamped, ///< nothing changed: the modification time could not be set
};

struct ReplaceFileResult {
    ReplaceFileOutcome outcome = ReplaceFileOutcome::written;
    /// Why nothing was written; empty on success.
    std::string error;

    bool ok() const { return outcome == ReplaceFileOutcome::written || outcome == ReplaceFileOutcome::existed; }
};

/// The temporary file is ".partial-XXXXXX" beside the target, so its name never holds the target's name.
/// Nothing is left behind on failure.
ReplaceFileResult replaceFile(const std::filesystem::path& file, std::string_view bytes,
                              const ReplaceFileOptions& options = {});

} // namespace tw
