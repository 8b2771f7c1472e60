// The process behind a flow from the kernel's connect-time record (BPF) and from socket diagnostics and
// /proc: both must name the same process. The clients are small programs (copies of the Python interpreter
// under names of our own) that connect from the client side of a namespace pair to servers on the peer side
// and hold their connections open.

#include "platform/process/FlowOwnerMap.h"
#include "platform/process/SourceAppAuditToken.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/TcpProbe.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tw {
namespace {

using platform::FlowAddresses;
using platform::FlowOwnerMap;
using platform::SourceAppAuditToken;

constexpr std::uint16_t kPort = 9000;

// Connects, tells its local port, and on "exec" replaces itself by the program named on the line, which
// connects again.
constexpr const char* kClientScript = R"(
import os, socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
print("port", s.getsockname()[1], flush=True)
for line in sys.stdin:
    if line.startswith("exec "):
        program = line.split()[1]
        os.execv(program, [program, "-c", sys.argv[-1]] + sys.argv[1:3] + [sys.argv[-1]])
)";

class FlowOwnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testing::NetnsPair::unavailableReason()) GTEST_SKIP() << *why;
        m_pair = std::make_unique<testing::NetnsPair>("fo");
        ASSERT_TRUE(m_pair->ok()) << m_pair->error();
        m_v4 = std::make_unique<testing::TcpServer>(testing::NetnsPair::kPeerV4, kPort, m_pair->peer());
        m_v6 = std::make_unique<testing::TcpServer>(testing::NetnsPair::kPeerV6, kPort, m_pair->peer());
        ASSERT_TRUE(m_v4->ok() && m_v6->ok());
        const auto python = std::filesystem::canonical("/usr/bin/python3");
        for (const char* name : {"tw-client-a", "tw-client-b", "tw-client-c"}) {
            std::filesystem::copy_file(python, m_dir.path() / name);
        }
        m_in = std::make_unique<testing::EnterNetns>(m_pair->client());
        ASSERT_TRUE(m_in->ok());
        m_diagnostics = std::make_unique<SourceAppAuditToken>();
        m_withBpf = std::make_unique<SourceAppAuditToken>();
    }
    void TearDown() override {
        m_clients.clear();
        m_diagnostics.reset();
        m_withBpf.reset();
        m_in.reset();
        m_v4.reset();
        m_v6.reset();
        m_pair.reset();
    }

    struct Client {
        test::ChildProcess* process;
        FlowAddresses flow;
    };

    /// Starts `program` connecting to `address`; waits for its connection. With `prefix`, the program is
    /// started by that command (which runs it as a child of its own).
    Client connect(const std::string& program, const std::string& address, std::vector<std::string> prefix = {}) {
        const std::string path = (m_dir.path() / program).string();
        std::vector<std::string> argv{path, "-c", kClientScript, address, std::to_string(kPort), kClientScript};
        argv.insert(argv.begin(), prefix.begin(), prefix.end());
        auto child = test::ChildProcess::start(argv, {{"PYTHONHOME", "/usr"}});
        if (!child) return {nullptr, {}};
        Client c{child.get(), {}};
        m_clients.push_back(std::move(child));
        c.flow = flowOf(*c.process, address);
        return c;
    }
    FlowAddresses flowOf(test::ChildProcess& child, const std::string& address) {
        auto port = child.waitFor("port ");
        const bool v6 = address.find(':') != std::string::npos;
        return FlowAddresses{v6 ? testing::NetnsPair::kClientV6 : testing::NetnsPair::kClientV4,
                             static_cast<std::uint16_t>(port ? std::stoi(*port) : 0), address, kPort};
    }
    std::string pathOf(const std::string& program) const { return (m_dir.path() / program).string(); }

    test::TempDir m_dir{"tw-flow-owner"};
    std::unique_ptr<testing::NetnsPair> m_pair;
    std::unique_ptr<testing::TcpServer> m_v4, m_v6;
    std::unique_ptr<testing::EnterNetns> m_in;
    std::unique_ptr<SourceAppAuditToken> m_diagnostics, m_withBpf;
    std::vector<std::unique_ptr<test::ChildProcess>> m_clients;
};

/// The first child of a process, as our /proc numbers it.
pid_t firstChild(pid_t parent) {
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t child = 0;
    in >> child;
    return child;
}

/// Whether our /proc is that of the kernel's first pid namespace (the tests may run in a container's).
bool procShowsFirstPidNamespace() {
    struct stat st {};
    return ::stat("/proc/self/ns/pid", &st) == 0 && st.st_ino == 0xEFFFFFFCu;
}

/// Starts the next process with this pid, when the kernel lets us choose (root in the first pid namespace).
bool nextPidWillBe(pid_t pid) {
    std::ofstream out("/proc/sys/kernel/ns_last_pid");
    out << (pid - 1);
    out.flush();
    return static_cast<bool>(out);
}

} // namespace

TEST_F(FlowOwnerTest, BpfAndSocketDiagnosticsNameTheSameProcess) {
    // Made before the program is attached: no record, found by socket diagnostics.
    Client early = connect("tw-client-a", testing::NetnsPair::kPeerV4);
    ASSERT_TRUE(early.process && early.flow.localPort);

    std::string whyNot;
    std::shared_ptr<const FlowOwnerMap> owners = FlowOwnerMap::open(&whyNot);
    if (!owners) GTEST_SKIP() << "BPF flow owners unavailable: " << whyNot;
    m_withBpf->setFlowOwners(owners);

    // A process in a pid namespace nested below ours: where our /proc is the first namespace's, the record
    // names it by its id there; in a container's, the record cannot name it and the socket lookup does.
    Client nested = connect("tw-client-c", testing::NetnsPair::kPeerV4, {"/usr/bin/unshare", "--pid", "--fork"});
    ASSERT_TRUE(nested.process && nested.flow.localPort);
    struct Case {
        const char* name;
        Client client;
        pid_t pid;
        const char* program;
        bool recorded;
    };
    Client v4 = connect("tw-client-a", testing::NetnsPair::kPeerV4);
    Client again = connect("tw-client-a", testing::NetnsPair::kPeerV4);
    Client v6 = connect("tw-client-b", testing::NetnsPair::kPeerV6);
    ASSERT_TRUE(v4.process && again.process && v6.process);
    const Case cases[] = {
        {"socket made before the program was attached", early, early.process->pid(), "tw-client-a", false},
        {"IPv4", v4, v4.process->pid(), "tw-client-a", true},
        {"the same program again", again, again.process->pid(), "tw-client-a", true},
        {"IPv6", v6, v6.process->pid(), "tw-client-b", true},
        {"a nested pid namespace", nested, firstChild(nested.process->pid()), "tw-client-c",
         procShowsFirstPidNamespace()},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.client.process && c.client.flow.localPort) << c.name;
        ASSERT_GT(c.pid, 0) << c.name;
        const auto hitsBefore = m_withBpf->flowOwnerHits();
        auto byBpf = m_withBpf->processFor(c.client.flow);
        auto byDiagnostics = m_diagnostics->processFor(c.client.flow);
        ASSERT_TRUE(byBpf && byDiagnostics) << c.name;
        EXPECT_EQ(m_withBpf->flowOwnerHits() - hitsBefore, c.recorded ? 1u : 0u) << c.name;
        EXPECT_EQ(byBpf->token.pid, c.pid) << c.name;
        EXPECT_EQ(byDiagnostics->token.pid, c.pid) << c.name;
        EXPECT_EQ(byBpf->path, pathOf(c.program)) << c.name;
        EXPECT_EQ(byDiagnostics->path, pathOf(c.program)) << c.name;
        EXPECT_EQ(byBpf->token.processStart, byDiagnostics->token.processStart) << c.name;
        EXPECT_EQ(byBpf->token.uid, byDiagnostics->token.uid) << c.name;
    }
    // The two runs of one program are two processes.
    EXPECT_NE(cases[1].pid, cases[2].pid);
}

TEST_F(FlowOwnerTest, AProgramReplacedInItsProcessOrAReusedIdIsNeverNamedAfterTheOldOne) {
    std::string whyNot;
    std::shared_ptr<const FlowOwnerMap> owners = FlowOwnerMap::open(&whyNot);
    if (!owners) GTEST_SKIP() << "BPF flow owners unavailable: " << whyNot;
    m_withBpf->setFlowOwners(owners);

    // One process, two programs: the second connection is named after the program that made it, although
    // the first one's path is remembered for the same process id and start.
    Client first = connect("tw-client-a", testing::NetnsPair::kPeerV4);
    ASSERT_TRUE(first.process && first.flow.localPort);
    ASSERT_EQ(m_withBpf->processFor(first.flow)->path, pathOf("tw-client-a"));
    ASSERT_TRUE(first.process->send("exec " + pathOf("tw-client-b")));
    const FlowAddresses replaced = flowOf(*first.process, testing::NetnsPair::kPeerV4);
    ASSERT_NE(replaced.localPort, 0);
    for (auto* tokens : {m_withBpf.get(), m_diagnostics.get()}) {
        auto found = tokens->processFor(replaced);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->token.pid, first.process->pid());
        EXPECT_EQ(found->path, pathOf("tw-client-b")) << (tokens == m_withBpf.get() ? "BPF" : "diagnostics");
    }

    // A process that exits, and a later one that gets its id.
    Client gone = connect("tw-client-a", testing::NetnsPair::kPeerV4);
    ASSERT_TRUE(gone.process && gone.flow.localPort);
    ASSERT_EQ(m_withBpf->processFor(gone.flow)->path, pathOf("tw-client-a"));
    const pid_t pid = gone.process->pid();
    gone.process->signal(SIGKILL);
    gone.process->wait();
    Client reused{nullptr, {}};
    for (int attempt = 0; attempt < 20 && !reused.process; ++attempt) {
        if (!nextPidWillBe(pid)) GTEST_SKIP() << "cannot choose the next process id here";
        Client c = connect("tw-client-b", testing::NetnsPair::kPeerV6);
        if (c.process && c.process->pid() == pid) reused = c;
    }
    if (!reused.process) GTEST_SKIP() << "another process took the id first, every time";
    for (auto* tokens : {m_withBpf.get(), m_diagnostics.get()}) {
        auto found = tokens->processFor(reused.flow);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->token.pid, pid);
        EXPECT_EQ(found->path, pathOf("tw-client-b"));
    }
    // The exited process's own connection keeps its record: still named after the program that made it.
    auto old = m_withBpf->processFor(gone.flow);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->token.pid, pid);
    EXPECT_EQ(old->path, pathOf("tw-client-a"));
}

} // namespace tw
