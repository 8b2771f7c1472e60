// The daemon's command line.

#include "com_tarnwick_macos_agent_filter/services/AgentMain.h"

#include <gtest/gtest.h>

#include "tests/support/ProgramRun.h"

#include <sys/wait.h>
#include <unistd.h>

using tw::AgentOptions;
namespace test = tw::test;

// Checks the command line at two levels. The first test passes argument lists straight to
// AgentOptions::parse, which gives either options or an error text; the other two run the program
// at TW_DAEMON_PATH and judge its exit status and output. No state passes from one test to the
// next.
TEST(AgentOptions, CommandLine) {
    // The member defaults are the values expected when an option is absent, so a row names only
    // what differs. The rows are filled by position: to set a late member, the ones before it must
    // be spelled out.
    struct Case {
        std::vector<std::string> arguments;
        bool ok;
        bool enable = false;
        std::uint16_t queue = 4747;
        std::string config = AgentOptions::defaultFilterConfigurationPath().string();
        bool debug = false;
        bool help = false;
        std::uint16_t queues = 0;
        bool bpf = true;
    };
    // The last queue must also fit 16 bits: 65532 with 4 queues ends at 65535 and is accepted,
    // while 65533 would end at 65536 and is refused. For the queue count, 0 and 65 are refused.
    const Case cases[] = {
        {{}, true},
        {{"--enable-filter"}, true, true},
        {{"--queue-num", "0"}, true, false, 0},
        {{"--queue-num", "65535", "--enable-filter"}, true, true, 65535},
        {{"--filter-config", "/tmp/f.json"}, true, false, 4747, "/tmp/f.json"},
        {{"--debug", "--enable-filter"}, true, true, 4747, AgentOptions::defaultFilterConfigurationPath().string(), true},
        {{"--help"}, true, false, 4747, AgentOptions::defaultFilterConfigurationPath().string(), false, true},
        {{"--queue-num", "65536"}, false},
        {{"--queue-num", "-1"}, false},
        {{"--queue-num", "12x"}, false},
        {{"--queue-num", ""}, false},
        {{"--queue-num"}, false},
        {{"--filter-config"}, false},
        {{"--filter-config", ""}, false},
        {{"--verbose"}, false},
        {{"--queues", "4", "--no-bpf"}, true, false, 4747, AgentOptions::defaultFilterConfigurationPath().string(), false, false, 4, false},
        {{"--queue-num", "65532", "--queues", "4"}, true, false, 65532, AgentOptions::defaultFilterConfigurationPath().string(), false, false, 4},
        {{"--queue-num", "65533", "--queues", "4"}, false},
        {{"--queues", "0"}, false},
        {{"--queues", "65"}, false},
        {{"--queues"}, false},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& a : c.arguments)
            name += a + " ";
        auto parsed = AgentOptions::parse(c.arguments);
        // ASSERT, because the checks below read the parsed options, which a refused command line
        // does not have.
        ASSERT_EQ(parsed.hasValue(), c.ok) << name;
        if (!c.ok) {
            EXPECT_FALSE(parsed.error().empty()) << name;
            continue;
        }
        EXPECT_EQ(parsed->enableFilter, c.enable) << name;
        EXPECT_EQ(parsed->queueNumber, c.queue) << name;
        EXPECT_EQ(parsed->filterConfigurationPath.string(), c.config) << name;
        // The expected flag is derived from the path, so a row that passes the default path
        // explicitly would not fit this check.
        EXPECT_EQ(parsed->filterConfigurationGiven, c.config != AgentOptions::defaultFilterConfigurationPath())
            << name;
        EXPECT_EQ(parsed->debugLog, c.debug) << name;
        EXPECT_EQ(parsed->help, c.help) << name;
        EXPECT_EQ(parsed->queueCount, c.queues) << name;
        EXPECT_EQ(parsed->bpfProcessLookup, c.bpf) << name;
    }
}

// --help is an answer, not a mistake: the usage on stdout and status 0; a mistake gets the usage and status 2.
TEST(AgentOptions, HelpPrintsTheUsage) {
    // The status is a raw wait status: WEXITSTATUS means something only after WIFEXITED has
    // confirmed a normal exit.
    const auto help = test::runProgram(std::string(TW_DAEMON_PATH) + " --help");
    EXPECT_TRUE(WIFEXITED(help.status) && WEXITSTATUS(help.status) == 0) << help.status;
    // Equality, not a search: --help may print nothing besides the usage.
    EXPECT_EQ(help.output, AgentOptions::usage());
    const auto wrong = test::runProgram(std::string(TW_DAEMON_PATH) + " --verbose");
    EXPECT_TRUE(WIFEXITED(wrong.status) && WEXITSTATUS(wrong.status) == 2) << wrong.status;
    EXPECT_NE(wrong.output.find("unknown or incomplete argument: --verbose"), std::string::npos) << wrong.output;
}

// Started without the right to change the firewall, the daemon says so first and stops, before any step that
// would fail for want of it.
TEST(AgentOptions, AStartWithoutNetworkAdministrationSaysItNeedsRoot) {
    // As root, the daemon runs as nobody with no capabilities; otherwise as this user.
    const std::string asUser = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    // env stands in front of setpriv, so the variable is passed on through it to the daemon.
    const auto run = test::runProgram("env TARNWICK_LOG_STDERR=0 " + asUser + TW_DAEMON_PATH);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status << run.output;
    // rfind with position 0 matches only at the very start, so the message has to come before any
    // other output.
    EXPECT_EQ(run.output.rfind("com.tarnwick.macos.agent.filter: the filter daemon needs root (or the CAP_NET_ADMIN "
                               "capability)",
                               0),
              0u)
        << run.output;
}
