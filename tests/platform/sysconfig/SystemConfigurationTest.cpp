#include "platform/sysconfig/SystemConfiguration.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <fstream>

using namespace tw::platform;

TEST(PrettyHostname, ReadsTheMachineInfoForms) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::string> want;
    };
    Case cases[] = {
        {"plain", "PRETTY_HOSTNAME=Ada\n", "Ada"},
        {"double quotes and escapes", "ICON_NAME=computer\nPRETTY_HOSTNAME=\"Ada's \\\"Laptop\\\"\"\n",
         "Ada's \"Laptop\""},
        {"single quotes", "PRETTY_HOSTNAME='Lab PC 3'", "Lab PC 3"},
        {"non-ASCII kept", "PRETTY_HOSTNAME=\"Zoë’s Mac\"\n", "Zoë’s Mac"},
        {"last one wins", "PRETTY_HOSTNAME=a\nPRETTY_HOSTNAME=b\n", "b"},
        {"comment ignored", "# PRETTY_HOSTNAME=x\n", std::nullopt},
        {"empty means none", "PRETTY_HOSTNAME=\n", std::nullopt},
        {"absent", "CHASSIS=laptop\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prettyHostnameFrom(c.text), c.want) << c.name;
}

TEST(PrettyHostname, FallsBackToTheHostName) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(localizedHostName("/nonexistent/machine-info"), host);

    const tw::test::TempDir dir("tw-machine-info");
    auto file = dir.write("machine-info", "PRETTY_HOSTNAME=\"Front desk\"\n");
    EXPECT_EQ(localizedHostName(file), "Front desk");
}

TEST(ConsoleUser, PrefersTheGraphicalLoginThenTheConsole) {
    const tw::test::TempDir dir("tw-utmp");
    const auto file = dir.path() / "utmp";
    auto write = [&](std::vector<std::tuple<short, const char*, const char*>> entries) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (auto [type, user, line] : entries) {
            utmpx u{};
            u.ut_type = type;
            std::strncpy(u.ut_user, user, sizeof u.ut_user);
            std::strncpy(u.ut_line, line, sizeof u.ut_line);
            out.write(reinterpret_cast<const char*>(&u), sizeof u);
        }
    };
    write({{USER_PROCESS, "sshuser", "pts/0"}, {USER_PROCESS, "ttyuser", "tty2"}, {USER_PROCESS, "ada", ":0"}});
    EXPECT_EQ(consoleUserFromUtmp(file), "ada");
    write({{USER_PROCESS, "sshuser", "pts/0"}, {USER_PROCESS, "ttyuser", "tty2"}});
    EXPECT_EQ(consoleUserFromUtmp(file), "ttyuser");
    write({{DEAD_PROCESS, "gone", ":0"}, {USER_PROCESS, "sshuser", "pts/0"}});
    EXPECT_EQ(consoleUserFromUtmp(file), "sshuser");
    write({{LOGIN_PROCESS, "LOGIN", "tty1"}});
    EXPECT_EQ(consoleUserFromUtmp(file), std::nullopt);
}
