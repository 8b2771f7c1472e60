/*
 * Checks DefaultsSuite as a key-value store that lives in one JSON file and is shared by threads
 * and processes. Some tests stay in one thread and cover types, paths, damaged files and
 * replaceAll; the others fork children or start threads on the same file and check that no key is
 * lost, no half-written file is seen and a read is answered while a write waits. Writers take
 * turns through a lock on a second file, the suite's path with .lock added. Forked children leave
 * through _exit or are killed, so they never run the parent's cleanup, such as the destructor of
 * its TempDir.
 */
#include "platform/defaults/DefaultsSuite.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "tests/support/TiedChild.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

using namespace tw::platform;
namespace fs = std::filesystem;

using tw::test::TempDir;

namespace {

// Puts scalars, an array and a dictionary into one dictionary, so a single equality check covers
// nested values too. 2.5 and 1733000000.25 are exact in binary, so they can be compared after a
// reopen without a tolerance.
PropertyValue sample() {
    return PropertyValue(PropertyDictionary{
        {"string", "text"},
        {"bool", true},
        {"integer", std::int64_t{-42}},
        {"real", 2.5},
        {"date", Date{1733000000.25}},
        {"data", Data{0x00, 0xff, 0x10}},
        {"array", PropertyArray{"a", std::int64_t{1}, false}},
        // A dictionary that looks like a tagged value must come back as a dictionary.
        {"tricky", PropertyDictionary{{"$date", "not a date"}}},
    });
}

} // namespace

TEST(DefaultsSuite, KeepsEveryTypeAcrossReopen) {
    TempDir dir;
    auto file = dir.path() / "suite.json";
    {
        // This suite goes out of scope before the file is opened again, so the checks below depend
        // on what was written to the file.
        auto suite = DefaultsSuite::openFile(file);
        ASSERT_TRUE(suite);
        ASSERT_TRUE(suite->set("all", sample()));
        ASSERT_TRUE(suite->set("count", std::int64_t{7}));
        ASSERT_TRUE(suite->set("when", Date{1.5}));
        // Host names learnt from the network may be any bytes; the file must still read back.
        ASSERT_TRUE(suite->set("bytes", std::string("\xff\xc3 ok \xe2\x82\xac \\ \"q\" \x01")));
    }
    auto suite = DefaultsSuite::openFile(file);
    ASSERT_TRUE(suite);
    EXPECT_EQ(*suite->object("all"), sample());
    EXPECT_EQ(suite->string("count"), "7") << "a stored number reads as its decimal text";
    EXPECT_EQ(suite->date("when")->secondsSince1970, 1.5);
    EXPECT_FALSE(suite->string("absent"));
    // 0xff and 0xc3 are not valid UTF-8 here, the second because a space follows it instead of a
    // continuation byte. Each becomes U+FFFD, the bytes ef bf bd. The euro sign e2 82 ac, the
    // backslash, the quotes and the control byte 01 come back unchanged.
    EXPECT_EQ(suite->string("bytes"), "\xef\xbf\xbd\xef\xbf\xbd ok \xe2\x82\xac \\ \"q\" \x01");
    EXPECT_FALSE(suite->string("when")) << "a date is no string";
}

TEST(DefaultsSuite, ContainerRootComesFromTheEnvironment) {
    TempDir dir;
    ::setenv(kContainerRootEnv, dir.path().c_str(), 1);
    // The variable is needed only while open runs: the paths checked below still lie under the
    // temporary directory after unsetenv.
    auto ext = DefaultsSuite::open("S", "G", ContainerRole::extension);
    auto app = DefaultsSuite::open("S", "G", ContainerRole::app);
    ::unsetenv(kContainerRootEnv);
    ASSERT_TRUE(ext && app);
    EXPECT_EQ(ext->path(), dir.path() / "extension/G/Library/Preferences/S.json");
    EXPECT_EQ(app->path(), dir.path() / "app/G/Library/Preferences/S.json");
    ext->set("k", "extension");
    EXPECT_FALSE(app->string("k")) << "the app and the extension keep separate suites";
}

TEST(DefaultsSuite, SeesAnotherProcessesWrites) {
    TempDir dir;
    auto file = dir.path() / "suite.json";
    auto suite = DefaultsSuite::openFile(file);
    ASSERT_TRUE(suite->set("mine", "kept"));
    // Reads the key before the child writes it, so the later check also shows that the suite does
    // not hold on to an earlier "absent".
    EXPECT_FALSE(suite->string("theirs"));

    pid_t child = ::fork();
    if (child == 0) {
        // The child opens the file itself, as an unrelated process would, instead of using the
        // suite it inherited. Its exit code carries the result, since a gtest failure recorded in
        // the child would not reach the parent.
        auto other = DefaultsSuite::openFile(file);
        bool ok = other && other->set("theirs", "written elsewhere");
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(suite->string("theirs"), "written elsewhere");
    EXPECT_EQ(suite->string("mine"), "kept") << "the other writer kept our key";
    // A writer that saved only the keys it knew from its own writes would drop "theirs" here.
    ASSERT_TRUE(suite->set("mine", "again"));
    EXPECT_EQ(suite->string("theirs"), "written elsewhere") << "our write kept theirs";
}

TEST(DefaultsSuite, ConcurrentWritersOfDifferentProcessesLoseNothing) {
    TempDir dir;
    auto file = dir.path() / "suite.json";
    // The keys run from c0-0 to c3-24, so no two writes share one and 4 * 25 = 100 must be there
    // at the end. A lost update shows as a smaller count.
    constexpr int kChildren = 4, kWrites = 25;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = ::fork();
        if (pid == 0) {
            auto suite = DefaultsSuite::openFile(file);
            bool ok = suite != nullptr;
            for (int i = 0; ok && i < kWrites; ++i)
                ok = suite->set("c" + std::to_string(c) + "-" + std::to_string(i), std::int64_t{i});
            ::_exit(ok ? 0 : 1);
        }
        // The parent does not wait here, so the children write at the same time. Waiting inside
        // this loop would run them one after another.
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto suite = DefaultsSuite::openFile(file);
    EXPECT_EQ(suite->dictionaryRepresentation().size(), static_cast<std::size_t>(kChildren * kWrites));
}

TEST(DefaultsSuite, WriterKilledMidWriteLeavesOldOrNewFile) {
    TempDir dir;
    auto file = dir.path() / "suite.json";
    // Large values make each write take long enough to be interrupted.
    std::string big(512 * 1024, 'x');
    // The pause before the kill is 2000 microseconds in round 0, 3931 in round 1 and, after the
    // remainder wraps, 3241 in round 11. It stays below 22000, and the spread lets the kill hit
    // different moments of a write.
    for (int round = 0; round < 20; ++round) {
        // Taken before the fork, because getpid() in the child gives the child's own id.
        const pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid == 0) {
            tw::test::tieToParent(parent); // it writes until killed
            auto suite = DefaultsSuite::openFile(file);
            for (int i = 0;; ++i) suite->set("value", big + std::to_string(i));
        }
        ::usleep(2000 + (round * 1931) % 20000);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);

        std::string text = tw::test::readFile(file);
        if (text.empty()) continue; // killed before the first write finished
        // The last argument turns exceptions off: bad text gives a discarded value, which the next
        // check can report with its round.
        auto json = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << "torn file after round " << round;
        // Only the 512 KiB prefix is compared. The counter after it depends on which write
        // finished last, and a complete file from an earlier round is just as good.
        ASSERT_EQ(json["value"].get<std::string>().compare(0, big.size(), big), 0);
    }
    auto suite = DefaultsSuite::openFile(file);
    EXPECT_TRUE(suite);
}

TEST(DefaultsSuite, DamagedFileIsMovedAsideNotOverwritten) {
    TempDir dir;
    auto file = dir.path() / "suite.json";
    std::ofstream(file) << "{\"half\": ";
    // Opening a cut-off file succeeds and gives an empty suite, while the old file must turn up
    // exactly once under a sibling name.
    auto suite = DefaultsSuite::openFile(file);
    ASSERT_TRUE(suite);
    EXPECT_TRUE(suite->dictionaryRepresentation().empty());
    int aside = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("suite.json.damaged-")) ++aside;
    EXPECT_EQ(aside, 1);
}

TEST(DefaultsSuite, ReplaceAllKeepsOnlyTheListedKeys) {
    TempDir dir;
    auto suite = DefaultsSuite::openFile(dir.path() / "suite.json");
    suite->update({{"events_log", "mine"}, {"old", "gone"}, {"WhiteListPrefs", "[]"}}, {});
    // For a key in the second list the suite's own state wins, present or absent; for other keys
    // the replacement wins. So WhiteListPrefs becomes "[1]", events_log stays "mine", old goes,
    // and geoData, listed but not held before, does not arrive: 2 keys remain.
    ASSERT_TRUE(suite->replaceAll({{"WhiteListPrefs", "[1]"}, {"events_log", "theirs"}, {"geoData", "theirs"}},
                                  {"events_log", "geoData"}));
    auto all = suite->dictionaryRepresentation();
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(*all.at("WhiteListPrefs").string(), "[1]");
    EXPECT_EQ(*all.at("events_log").string(), "mine");
    EXPECT_FALSE(all.count("geoData")) << "a kept key we did not have is not taken from the replacement";
}

TEST(DefaultsSuite, ThreadsReadingWhileOthersWrite) {
    TempDir dir;
    auto suite = DefaultsSuite::openFile(dir.path() / "suite.json");
    std::atomic<bool> stop{false};
    std::atomic<int> badReads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            while (!stop) {
                auto v = suite->string("k");
                // An absent value is fine, since a reader may come before the first set. Failures
                // are only counted here and judged after the join.
                if (v && v->rfind("value-", 0) != 0) ++badReads;
            }
        });
    for (int i = 0; i < 200; ++i) suite->set("k", "value-" + std::to_string(i));
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_EQ(suite->string("k"), "value-199");
}

namespace {

/// Whether the kernel lists a lock request on the file with this inode that waits for another (/proc/locks marks
/// waiters with "->"). Nothing when /proc/locks cannot be read.
std::optional<bool> someoneWaitsForLock(ino_t inode) {
    std::ifstream locks("/proc/locks");
    if (!locks) return std::nullopt;
    // A line of /proc/locks gives the file as major:minor:inode with a space after it. The colon
    // and the space make ":123 " match inode 123 but neither 1234 nor 5123.
    const std::string suffix = ":" + std::to_string(inode) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(suffix) != std::string::npos) return true;
    return false;
}

} // namespace

TEST(DefaultsSuite, AReaderDoesNotWaitForAWriteInProgress) {
    TempDir dir;
    auto suite = DefaultsSuite::openFile(dir.path() / "suite.json");
    ASSERT_TRUE(suite->set("k", "before"));

    // Another process holds the suite's lock: our writer waits for it, as it would for a slow disk.
    const fs::path lockPath = suite->path().string() + ".lock";
    // Opened without O_CREAT: the set above must already have made the lock file, or the test
    // stops at the next line.
    const int held = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // flock belongs to the open file description, so this lock also shuts out a descriptor that
    // the suite opens itself in the same process.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(held, &st), 0);
    // Tested before the writer starts: a skip returns at once, and leaving with a joinable
    // std::thread would end the process.
    if (!someoneWaitsForLock(st.st_ino).has_value()) GTEST_SKIP() << "/proc/locks cannot be read";

    std::thread writer([&] { EXPECT_TRUE(suite->set("k", "after")); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits until the kernel shows the writer blocked, for at most 10 seconds. A read made earlier
    // would prove nothing, as the write might not have begun.
    while (!*someoneWaitsForLock(st.st_ino) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(*someoneWaitsForLock(st.st_ino)) << "the writer never reached the suite's lock";

    auto read = std::async(std::launch::async, [&] { return suite->string("k"); });
    // The time limit turns a blocked read into a failure instead of a hang. The lock is released
    // before the result is judged, so that the writer and a blocked read can both finish; the
    // future's destructor would wait for the read.
    const bool answered = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ::flock(held, LOCK_UN);
    ::close(held);
    writer.join();
    ASSERT_TRUE(answered) << "a read waited for the write in progress";
    // Answered while the new value was still held up, so it must be the old one. The new one shows
    // once the writer has been joined.
    EXPECT_EQ(read.get(), "before");
    EXPECT_EQ(suite->string("k"), "after");
}
