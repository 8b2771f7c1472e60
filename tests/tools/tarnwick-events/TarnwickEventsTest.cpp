// tarnwick-events as a person runs it: it reads the daemon's event log and changes nothing.

#include "platform/defaults/DefaultsSuite.h"
#include "shared/EventLog.h"
#include "shared/JsonCoding.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>

using namespace tw;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An event whose fields are fixed except for id and host, so the tests can tell the printed lines
// apart by host name.
EventLog block(const std::string& id, const std::string& host) {
    EventLog e;
    e.id = id;
    e.threatType = ThreatType::Advertising;
    e.timestamp = 1733000000.5;
    e.hostname = host;
    e.ipAddress = "203.0.113.50";
    e.port = "80";
    e.processName = "curl";
    return e;
}

/// Runs the tool to its end.
test::ProgramRun events(const std::vector<std::string>& arguments, const std::string& environment = {}) {
    // The environment text is put after env unquoted, as NAME=value words, while each argument
    // gets single quotes, so a path with spaces stays one argument. An argument must not contain a
    // single quote itself.
    std::string command = environment.empty() ? "" : "env " + environment + " ";
    command += TARNWICK_EVENTS;
    for (const auto& a : arguments) command += " '" + a + "'";
    return test::runProgram(command);
}

// The exit code has a meaning only after a normal exit, so WIFEXITED is asked first; a tool killed
// by a signal matches no code.
bool exitedWith(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

} // namespace

// Both kinds of damage must end with exit code 1 and leave the file byte for byte as it was.
TEST(TarnwickEvents, ADamagedSuiteIsReportedAndLeftAsItIs) {
    test::TempDir dir("tw-events-tool");
    const fs::path file = dir.path() / "suite.json";
    // The JSON breaks off inside the string that holds the event list, as a file cut short would.
    const std::string damage = "{\"events_log\": \"[{\\\"id\\\":";
    test::writeFile(file, damage);
    const auto run = events({"--suite", file.string()});
    EXPECT_TRUE(exitedWith(run.status, 1)) << run.status;
    EXPECT_NE(run.output.find("is damaged"), std::string::npos) << run.output;
    EXPECT_EQ(test::readFile(file), damage);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "nothing renamed";

    // The second kind of damage is text that is not JSON from its first character on.
    test::writeFile(file, "not a suite");
    EXPECT_TRUE(exitedWith(events({"--suite", file.string()}).status, 1));
    EXPECT_EQ(test::readFile(file), "not a suite");
}

// Without --suite the tool looks under the container root, which the environment points at a
// directory that does not exist.
TEST(TarnwickEvents, NoSuiteYetIsNoEventsSaidSoAndCreatesNothing) {
    test::TempDir dir("tw-events-tool");
    const fs::path root = dir.path() / "containers";
    const auto run = events({}, "TARNWICK_CONTAINER_ROOT=" + root.string());
    EXPECT_TRUE(exitedWith(run.status, 0)) << run.status << run.output;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // output begins with the notice.
    EXPECT_EQ(run.output.rfind("tarnwick-events: there is no event log at " + root.string(), 0), 0u) << run.output;
    EXPECT_FALSE(fs::exists(root)) << "no directory made";
    // Only on standard error: the events themselves (none) stay clean for a script.
    const auto quiet = test::runProgram(std::string("(env TARNWICK_CONTAINER_ROOT=") + root.string() + " " +
                                        TARNWICK_EVENTS + " --tsv 2>/dev/null)");
    // Standard error is discarded inside the parentheses, so any text left here would have come
    // from standard output.
    EXPECT_EQ(quiet.output, "");
}

// Asking for help is a success, while a command line the tool cannot follow has its own code, 2,
// apart from the 1 for a damaged suite.
TEST(TarnwickEvents, HelpExitsZeroAndAnUnknownArgumentTwo) {
    const auto help = events({"--help"});
    EXPECT_TRUE(exitedWith(help.status, 0)) << help.status;
    EXPECT_EQ(help.output.rfind("usage: tarnwick-events", 0), 0u) << help.output;
    EXPECT_NE(help.output.find("--follow"), std::string::npos) << help.output;
    const auto wrong = events({"--nonsense"});
    EXPECT_TRUE(exitedWith(wrong.status, 2)) << wrong.status;
    EXPECT_EQ(wrong.output.rfind("tarnwick-events: unknown option --nonsense\nusage: tarnwick-events", 0), 0u)
        << wrong.output;
}

// The test plays the daemon: it writes the suite from this process while the tool, a child
// process, follows the same file.
TEST(TarnwickEvents, FollowPrintsEachNewBlockAsItIsRecorded) {
    test::TempDir dir("tw-events-tool");
    const fs::path file = dir.path() / "suite.json";
    auto suite = platform::DefaultsSuite::openFile(file);
    ASSERT_TRUE(suite);
    // The first block is stored before the tool starts, so the first line printed must come from
    // the existing log.
    ASSERT_TRUE(suite->set("events_log", encodeList(std::vector<EventLog>{block("1", "ads.example.com")})));

    auto follow = test::ChildProcess::start({TARNWICK_EVENTS, "--suite", file.string(), "--tsv", "--follow"});
    ASSERT_TRUE(follow);
    auto first = follow->waitFor("", 30s);
    ASSERT_TRUE(first) << "the recorded block";
    EXPECT_NE(first->find("\tads.example.com\t203.0.113.50\t80\tcurl"), std::string::npos) << *first;

    // The whole list is written again with block 1 still in it, so the tool has to pick out the
    // new entry by itself.
    ASSERT_TRUE(suite->set("events_log", encodeList(std::vector<EventLog>{block("1", "ads.example.com"),
                                                                          block("2", "banners.example.net")})));
    auto second = follow->waitFor("", 30s);
    ASSERT_TRUE(second) << "the new block was not printed";
    EXPECT_NE(second->find("\tbanners.example.net\t"), std::string::npos) << *second;
    follow->signal(SIGTERM);
    follow->wait();
    // Block 1 was in both writes: printing the full list after each change would give three lines,
    // not two.
    EXPECT_TRUE(follow->linesStartingWith("").size() == 2) << "each block once";
}
