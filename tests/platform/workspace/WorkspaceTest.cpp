/*
 * Checks how an application's bundled login item is registered for autostart and how running
 * programs are found by bundle identifier. The login item tests build bundles in a temporary
 * directory, point the environment at it and compare the written desktop entry as a whole. The
 * look-up tests give a Workspace a process directory tree and a bus address of their own, so
 * programs of the real desktop session cannot affect the result. One of them has only process
 * directories to go by and the other only a bus name, which proves each source separately.
 */
#include "platform/workspace/Workspace.h"
#include "tests/support/Eventually.h"
#include "tests/support/Files.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <unistd.h>

using tw::platform::LoginItem;

TEST(LoginItemTest, ProgramPathsAreQuotedForTheExecKey) {
    struct Case {
        const char* path;
        const char* exec;
    };
    // Two layers of escaping add up here. A quote, dollar sign, backtick or backslash first gets a
    // backslash for the quoted argument, then each backslash is doubled for the desktop file's
    // string value. So a"b becomes a\"b and then a\\"b, while a single backslash ends up as four.
    // A percent sign is doubled instead, because a single one would start a field code.
    const Case cases[] = {
        {"/usr/lib/tarnwick/TarnwickHelper", R"("/usr/lib/tarnwick/TarnwickHelper")"},
        {"/opt/My Apps/TarnwickHelper", R"("/opt/My Apps/TarnwickHelper")"},
        {R"(/opt/a"b/x)", R"("/opt/a\\"b/x")"},
        {"/opt/$HOME/x", R"("/opt/\\$HOME/x")"},
        {"/opt/a`b/x", R"("/opt/a\\`b/x")"},
        {R"(/opt/a\b/x)", R"("/opt/a\\\\b/x")"},
        {"/opt/100%/x", R"("/opt/100%%/x")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoginItem::quoteExec(c.path), c.exec) << c.path;
}

TEST(LoginItemTest, WritesTheEntryOfTheBundledLoginItemOnly) {
    tw::test::TempDir dir;
    dir.write("A.app/Contents/Info.json", R"({"CFBundleIdentifier": "com.example.a"})");
    // The login item is a bundle inside the application's own bundle, and registration finds it
    // there by its identifier. Name and executable of the expected entry come from this inner
    // Info.json.
    dir.write("A.app/Contents/Library/LoginItems/H.app/Contents/Info.json",
              R"({"CFBundleIdentifier": "com.example.h", "CFBundleName": "Helper", "CFBundleExecutable": "h"})");
    // Set before the item exists, so that the entry lands in the temporary directory and not in
    // the autostart directory of whoever runs the tests.
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);

    LoginItem item("com.example.h", dir.path() / "A.app");
    EXPECT_EQ(item.desktopEntryPath(), dir.path() / "config/autostart/com.example.h.desktop");
    // The returned optional holds an error text, so an empty one means success.
    ASSERT_FALSE(item.registerItem());
    EXPECT_EQ(tw::test::readFile(item.desktopEntryPath()),
              "[Desktop Entry]\nType=Application\nName=Helper\nExec=\"" +
                  (dir.path() / "A.app/Contents/Library/LoginItems/H.app/Contents/MacOS/h").string() +
                  "\"\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");

    // An identifier that no bundled login item carries gives an error with that identifier in it.
    auto missing = LoginItem("com.example.other", dir.path() / "A.app").registerItem();
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "The application has no login item com.example.other");

    // Without XDG_CONFIG_HOME: under HOME.
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", dir.path().c_str(), 1);
    EXPECT_EQ(LoginItem::autostartDirectory(), dir.path() / ".config/autostart");
}

// Running programs are those of this session: the owner of the bundle identifier's name on the session bus, or a
// process of this user from such a bundle that was given the same session bus.
namespace {

constexpr const char* kHelperId = "com.example.h";

/// A /proc of the test's own: process directories whose exe points into a bundle and whose environ names a bus.
struct FakeProc {
    tw::test::TempDir dir;
    FakeProc() {
        dir.write("H.app/Contents/Info.json", R"({"CFBundleIdentifier": "com.example.h", "CFBundleExecutable": "h"})");
        dir.write("H.app/Contents/MacOS/h", "");
        dir.write("O.app/Contents/Info.json", R"({"CFBundleIdentifier": "com.example.o", "CFBundleExecutable": "o"})");
        dir.write("O.app/Contents/MacOS/o", "");
    }
    // The exe link holds the full path into the bundle, as the kernel's would. A pid can be added
    // only once, since create_symlink throws when the link is already there.
    void add(int pid, const char* bundle, const std::string& environ) {
        const auto process = dir.path() / "proc" / std::to_string(pid);
        std::filesystem::create_directories(process);
        std::filesystem::create_symlink(dir.path() / bundle, process / "exe");
        dir.write("proc/" + std::to_string(pid) + "/environ", environ);
    }
    std::filesystem::path root() const { return dir.path() / "proc"; }
};

// Sorted, so that a comparison does not depend on the order in which processes were found.
std::vector<pid_t> pids(const std::vector<tw::platform::RunningApplication>& apps) {
    std::vector<pid_t> out;
    for (const auto& app : apps)
        out.push_back(app.processIdentifier);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(WorkspaceRunningTest, AProcessCountsInTheSessionWhoseBusItWasGiven) {
    using namespace std::string_literals;
    // Nothing listens at these paths, so the answers can come only from the process directories.
    const std::string a = "unix:path=/nonexistent/tw-session-a", b = "unix:path=/nonexistent/tw-session-b";
    FakeProc proc;
    // The s suffix keeps the zero bytes that separate environment entries; a plain literal would
    // be cut off at the first one. The address comes last here and first for process 100 + 1, so
    // its position must not matter.
    proc.add(100, "H.app/Contents/MacOS/h", "HOME=/root\0DBUS_SESSION_BUS_ADDRESS="s + a + "\0"s);
    proc.add(101, "H.app/Contents/MacOS/h", "DBUS_SESSION_BUS_ADDRESS="s + b + "\0LANG=C\0"s);
    // Without a bus address in its environment the process belongs to none of the sessions asked
    // about.
    proc.add(102, "H.app/Contents/MacOS/h", "HOME=/root\0"s);
    // Right bus, wrong bundle: the identifier has to match as well.
    proc.add(103, "O.app/Contents/MacOS/o", "DBUS_SESSION_BUS_ADDRESS="s + a + "\0"s);
    // A longer address that starts with the first one is another bus.
    proc.add(104, "H.app/Contents/MacOS/h", "DBUS_SESSION_BUS_ADDRESS="s + a + "x\0"s);

    struct Case {
        const char* name;
        std::optional<std::string> bus;
        std::vector<pid_t> running;
    };
    const Case cases[] = {
        {"session a", a, {100}},
        {"session b", b, {101}},
        {"a session that runs none", "unix:path=/nonexistent/tw-session-c", {}},
    };
    for (const auto& c : cases) {
        tw::platform::Workspace workspace(proc.root(), c.bus);
        EXPECT_EQ(pids(workspace.runningApplications(kHelperId)), c.running) << c.name;
    }
    const auto found = tw::platform::Workspace(proc.root(), a).runningApplications(kHelperId);
    ASSERT_EQ(found.size(), 1u);
    // The process directory offers only its exe link, so the bundle must be found from the path
    // that link points to.
    EXPECT_EQ(found.front().bundleURL, proc.dir.path() / "H.app");
    EXPECT_EQ(found.front().executableURL, proc.dir.path() / "H.app/Contents/MacOS/h");
}

TEST(WorkspaceRunningTest, TheOwnerOfTheNameOnTheSessionBusRuns) {
    std::string why;
    auto session = tw::test::PrivateBus::start(&why);
    if (!session) GTEST_SKIP() << why;
    // Once one private bus has started, a second that does not is a failure and no longer a reason
    // to skip.
    auto other = tw::test::PrivateBus::start(&why);
    ASSERT_TRUE(other) << why;
    FakeProc proc; // no process of its own: only the bus can tell

    tw::platform::Workspace here(proc.root(), session->address());
    tw::platform::Workspace there(proc.root(), other->address());
    EXPECT_TRUE(here.runningApplications(kHelperId).empty());

    // The connection is opened by the test itself, which is why the owner's process id is expected
    // to be getpid().
    auto owner = sdbus::createSessionBusConnectionWithAddress(session->address());
    owner->requestName(kHelperId);
    EXPECT_EQ(pids(here.runningApplications(kHelperId)), std::vector<pid_t>{::getpid()});
    EXPECT_TRUE(there.runningApplications(kHelperId).empty()) << "another session's program counted here";

    // The asynchronous look-up answers the same, on the workspace's thread.
    std::promise<std::vector<tw::platform::RunningApplication>> answer;
    here.runningApplications(kHelperId, [&answer](auto apps) { answer.set_value(std::move(apps)); });
    auto future = answer.get_future();
    // The time limit turns a callback that never comes into a failure instead of a hang.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "no answer in 30 s";
    EXPECT_EQ(pids(future.get()), std::vector<pid_t>{::getpid()});

    // The owner goes (a crash closes its connection the same way): nothing runs.
    owner.reset();
    // Polled, because the bus may still report the old owner for a moment after the connection is
    // closed.
    EXPECT_TRUE(
        tw::testing::eventually([&] { return here.runningApplications(kHelperId).empty(); }, std::chrono::seconds(30)));
}
