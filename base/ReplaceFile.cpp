/*
 * Builds the new content in a temporary file beside the target and moves it into place with a
 * rename. Content, mode and time are set and flushed before that, and a failure on the way removes
 * the temporary file and reports the reason with its errno text. The directory is flushed after
 * the rename; an error there is not reported.
 */
#include "base/ReplaceFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

namespace tw {

namespace {

std::string errnoText(int err) {
    return std::strerror(err);
}

bool writeAll(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
        // interrupted call is repeated.
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

timespec toTimespec(double seconds) {
    // floor keeps the nanoseconds non-negative for times before 1970: -0.25 becomes -1 s and
    // 750000000 ns.
    double whole = std::floor(seconds);
    timespec t{};
    t.tv_sec = static_cast<time_t>(whole);
    t.tv_nsec = static_cast<long>(std::lround((seconds - whole) * 1e9));
    // Rounding can reach a full second: 5.9999999999 gives 5 s and 1000000000 ns, carried over to
    // 6 s and 0 ns.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// Makes the rename itself durable; a directory that cannot be opened or flushed costs nothing but that.
void syncDirectory(const std::filesystem::path& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

ReplaceFileResult replaceFile(const std::filesystem::path& file, std::string_view bytes,
                              const ReplaceFileOptions& options) {
    const std::filesystem::path directory = file.parent_path().empty() ? "." : file.parent_path();
    std::string temp = (directory / ".partial-XXXXXX").string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return {ReplaceFileOutcome::failed, "Cannot create a file in " + directory.string() + ": " + errnoText(errno)};

    // The error number is passed by value because close and unlink may overwrite errno.
    auto fail = [&](const std::string& what, int err, ReplaceFileOutcome outcome = ReplaceFileOutcome::failed) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return ReplaceFileResult{outcome, what + ": " + errnoText(err)};
    };
    if (!writeAll(fd, bytes)) return fail("Cannot write " + temp, errno);
    // mkostemp creates the file with mode 0600; fchmod then sets the wanted bits without applying
    // the umask.
    if (::fchmod(fd, options.mode) != 0) return fail("Cannot set the mode of " + temp, errno);
    // Stamped after the writing, which would itself move the modification time.
    if (options.modificationTime) {
        timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT; // the access time stays
        times[1] = toTimespec(*options.modificationTime);
        if (::utimensat(AT_FDCWD, temp.c_str(), times, 0) != 0)
            return fail("Cannot set the modification date of " + temp, errno, ReplaceFileOutcome::notStamped);
    }
    if (::fsync(fd) != 0) return fail("Cannot flush " + temp, errno);
    int closed = ::close(fd);
    // Marks the descriptor as closed, so that fail does not close it a second time.
    fd = -1;
    if (closed != 0) return fail("Cannot write " + temp, errno);

    if (options.keepExisting) {
        // Atomic "rename unless the target exists"; where the file system cannot do that, a check just
        // before a plain rename.
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0) {
            syncDirectory(directory);
            return {};
        }
        int err = errno;
        if (err == EEXIST) {
            ::unlink(temp.c_str());
            return {ReplaceFileOutcome::existed, {}};
        }
        // These two errors are taken to mean that the rename flag is not supported; any other ends
        // the attempt.
        if (err != EINVAL && err != ENOSYS) return fail("Cannot create " + file.string(), err);
        struct stat st {};
        // lstat does not follow links, so a dangling symbolic link counts as an existing file.
        if (::lstat(file.c_str(), &st) == 0) {
            ::unlink(temp.c_str());
            return {ReplaceFileOutcome::existed, {}};
        }
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) return fail("Cannot replace " + file.string(), errno);
    syncDirectory(directory);
    return {};
}

} // namespace tw
