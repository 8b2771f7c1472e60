// The process deny list in whole-system runs of the daemon, with the process behind each flow found from the
// kernel's connect-time record (BPF) and, with --no-bpf, by socket diagnostics and /proc: both refuse the
// listed program at once and name it in the event; the log says which way was used.

#include "tests/e2e/FilterScene.h"

#include "shared/AgentDefaults.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sys/wait.h>

using namespace tw;
using namespace tw::e2e;
using namespace std::chrono_literals;

TEST(ProcessDenyList, ListedProgramIsRefusedAtOnceWhicheverWayItsProcessIsFound) {
    if (auto why = FilterScene::unavailableReason()) GTEST_SKIP() << *why;
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* logSays;    // how the daemon finds processes
        const char* lookupSays; // which lookup found curl's
    };
    // The scene gives the daemon the cgroup v2 hierarchy a booted machine has, so the BPF record is used.
    const Case cases[] = {
        {"BPF",
         {"--enable-filter", "--debug"},
         "Agent: The process behind a flow is found from the kernel's record of the connecting process (BPF)",
         "of the flow to 203.0.113.40:80 found from the kernel's connect-time record (BPF)"},
        {"fallback",
         {"--enable-filter", "--no-bpf", "--debug"},
         "Agent: The process behind a flow is found by socket diagnostics and /proc (BPF switched off)",
         "of the flow to 203.0.113.40:80 found by socket diagnostics and /proc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FilterScene scene;
        ASSERT_TRUE(scene.ok()) << scene.error();
        auto rows = nlohmann::json::array({{{"domain", "curl"}, {"type", "macos"}, {"managed", false}, {"title", ""}}});
        scene.groupSuite()->set(AgentDefaults::DenyRulesKey, rows.dump());
        pid_t daemon = scene.startDaemon(c.arguments);
        ASSERT_TRUE(scene.rulesInstalled()) << scene.daemonLog();

        auto fetch = scene.fetch("news.example");
        EXPECT_EQ(fetch.exitCode, 7) << "curl must be refused";
        auto events = scene.waitForEvents(1);
        ASSERT_EQ(events.size(), 1u) << describe(events);
        EXPECT_EQ(events[0].threatType, ThreatType::Process);
        EXPECT_EQ(events[0].processName, "curl");
        EXPECT_EQ(events[0].hostname, "news.example");

        int status = scene.pair().stopProcess(daemon, SIGTERM, 10000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(scene.daemonLog().find(c.logSays), std::string::npos) << scene.daemonLog();
        EXPECT_NE(scene.daemonLog().find(c.lookupSays), std::string::npos) << scene.daemonLog();
    }
}
