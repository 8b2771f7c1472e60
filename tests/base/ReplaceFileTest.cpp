// Whole-or-nothing file replacement: what a reader of the directory can ever see.

#include "base/ReplaceFile.h"

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace tw;
namespace fs = std::filesystem;

namespace {

// Lists hidden files and subdirectories as well, so a leftover temporary would show up, but does
// not look inside the subdirectories. The iteration order is unspecified: a caller that expects
// more than one name has to sort first.
std::vector<std::string> namesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    return names;
}

// EXPECT_EQ rather than ASSERT_EQ, because a fatal assertion needs a function that returns void.
// When stat fails, the test is marked failed and the caller gets the zeroed struct.
struct stat statOf(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st;
}

} // namespace

TEST(ReplaceFile, WritesModeAndTimeBeforeTheFileAppears) {
    test::TempDir dir("tw-replace");
    const auto file = dir.path() / "rules.bin";
    const double stamp = 1741086900.0; // Tue, 04 Mar 2025 11:15:00 GMT

    ASSERT_TRUE(replaceFile(file, "first", {.mode = 0600}).ok());
    // The mask 07777 drops the file type bits that st_mode also carries and keeps the permission,
    // setuid, setgid and sticky bits.
    EXPECT_EQ(statOf(file).st_mode & 07777, 0600u);

    // The explicit length 12 (6 + NUL + 5) carries the NUL into the string; without it the text
    // would end after "second". The mode goes from 0600 to 0644 here, so a replacement that kept
    // the old file's mode would fail below.
    auto result = replaceFile(file, std::string("second\0bytes", 12), {.mode = 0644, .modificationTime = stamp});
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.outcome, ReplaceFileOutcome::written);
    EXPECT_EQ(test::readFile(file), std::string("second\0bytes", 12));
    auto st = statOf(file);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_mtim.tv_sec, static_cast<time_t>(stamp));
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"rules.bin"}); // no temporary file stays
}

TEST(ReplaceFile, KeepExistingLeavesAFasterWritersFile) {
    test::TempDir dir("tw-replace");
    const auto file = dir.path() / "rules.bin";
    ASSERT_TRUE(test::writeFile(file, "theirs"));

    auto result = replaceFile(file, "mine", {.keepExisting = true});
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.outcome, ReplaceFileOutcome::existed);
    EXPECT_EQ(test::readFile(file), "theirs");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"rules.bin"});

    // With no file in the way, the same option must still write, and the outcome tells the two
    // cases apart.
    const auto fresh = dir.path() / "other.bin";
    result = replaceFile(fresh, "mine", {.keepExisting = true});
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.outcome, ReplaceFileOutcome::written);
    EXPECT_EQ(test::readFile(fresh), "mine");
}

TEST(ReplaceFile, AFailureLeavesTheOldFileAndNoTemporary) {
    test::TempDir dir("tw-replace");
    const auto file = dir.path() / "rules.bin";
    ASSERT_TRUE(test::writeFile(file, "old"));

    // A directory in the way of the rename: the new bytes cannot take its place.
    const auto blocked = dir.path() / "sub";
    // The inner directory makes the target non-empty, so a plain remove or rmdir could not clear
    // it out of the way either.
    fs::create_directories(blocked / "inside");
    auto result = replaceFile(blocked, "new");
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.outcome, ReplaceFileOutcome::failed);
    // The message has to name the target path, so that a failure can be traced to its file.
    EXPECT_NE(result.error.find(blocked.string()), std::string::npos) << result.error;

    // No directory at all.
    result = replaceFile(dir.path() / "missing" / "rules.bin", "new");
    EXPECT_FALSE(result.ok());

    EXPECT_EQ(test::readFile(file), "old");
    auto names = namesIn(dir.path());
    // Sorted because the directory may list its two entries in either order. A temporary left by
    // either failed call in this directory would be a third name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"rules.bin", "sub"}));
}
