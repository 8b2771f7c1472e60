// The process deny list in whole-system runs of the daemon, with the process behind each flow found from the
// kernel's connect-time record (BPF) and, with --no-bpf, by socket diagnostics and /proc: both refuse the
// listed program at once and name it in the event; the log says which way was used. Each way also runs with
// the daemon in a pid namespace of its own (as in a container), where its /proc numbers processes otherwise
// than the kernel's first namespace does.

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
    constexpr const char* kByBpf = "of the flow to 203.0.113.40:80 found from the kernel's connect-time record (BPF)";
    constexpr const char* kBySockets = "of the flow to 203.0.113.40:80 found by socket diagnostics and /proc";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool ownPidNamespace;
        const char* logSays;    // how the daemon finds processes
        const char* lookupSays; // which lookup found curl's
    };
    // The scene gives the daemon the cgroup v2 hierarchy a booted machine has, so the BPF record is used.
    const Case cases[] = {
        {"BPF",
         {"--enable-filter", "--debug"},
         false,
         "Agent: The process behind a flow is found from the kernel's record of the connecting process (BPF)",
         kByBpf},
        {"fallback",
         {"--enable-filter", "--no-bpf", "--debug"},
         false,
         "Agent: The process behind a flow is found by socket diagnostics and /proc (BPF switched off)",
         kBySockets},
        {"BPF in a pid namespace",
         {"--enable-filter", "--debug"},
         true,
         "Agent: The process behind a flow is found from the kernel's record of the connecting process (BPF)",
         kByBpf},
        {"fallback in a pid namespace",
         {"--enable-filter", "--no-bpf", "--debug"},
         true,
         "Agent: The process behind a flow is found by socket diagnostics and /proc (BPF switched off)",
         kBySockets},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FilterScene scene;
        ASSERT_TRUE(scene.ok()) << scene.error();
        scene.setPidNamespace(c.ownPidNamespace);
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

        int status = scene.stopDaemon(daemon, SIGTERM, 10000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string log = scene.daemonLog();
        EXPECT_NE(log.find(c.logSays), std::string::npos) << log;
        EXPECT_NE(log.find(c.lookupSays), std::string::npos) << log;
    }
}
