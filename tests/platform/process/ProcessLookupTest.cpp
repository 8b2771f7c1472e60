// The process behind a flow, found for real: a child process in a network namespace of our own connects
// to a documentation address through a veth whose peer is down, with a fixed neighbour entry so that no
// address resolution fails: the SYN goes nowhere and the socket stays in SYN_SENT while the test looks it
// up by its addresses.

#include "com_tarnwick_macos_agent_filter/filter/ProcessDetailsHelpers.h"
#include "platform/oslog/OSLog.h"
#include "platform/process/AuditToken.h"
#include "platform/process/SocketDiag.h"
#include "platform/process/SocketOwners.h"
#include "platform/process/SourceAppAuditToken.h"

#include "tests/support/LogCapture.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/TempDir.h"
#include "tests/support/TiedChild.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tw {
namespace {

using platform::AuditToken;
using platform::FlowAddresses;

constexpr const char* kLocal = "198.51.100.1";
constexpr const char* kRemote = "198.51.100.2";
constexpr std::uint16_t kLocalPort = 40123;
constexpr std::uint16_t kRemotePort = 9;

using testsupport::LogCapture;

std::string ownExecutableName() {
    return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

class SynSentProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testing::networkNamespaceUnavailable()) GTEST_SKIP() << *why;
        m_ns = std::make_unique<testing::Netns>("tw-proc");
        ASSERT_TRUE(m_ns->ok()) << m_ns->error();
        ASSERT_TRUE(m_ns->ip("link add tw0 type veth peer name tw1"));
        ASSERT_TRUE(m_ns->ip(std::string("addr add ") + kLocal + "/24 dev tw0"));
        ASSERT_TRUE(m_ns->ip("link set tw0 up"));
        ASSERT_TRUE(m_ns->ip(std::string("neigh add ") + kRemote + " lladdr 02:00:00:00:00:02 dev tw0 nud permanent"));
        m_nsFd = open(m_ns->path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(m_nsFd, 0);

        const pid_t parent = getpid();
        m_child = fork();
        ASSERT_GE(m_child, 0);
        if (m_child == 0) {
            // Only system calls from here on.
            tw::test::tieToParent(parent);
            if (setns(m_nsFd, CLONE_NEWNET) != 0) _exit(2);
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(kLocalPort);
            inet_pton(AF_INET, kLocal, &local.sin_addr);
            if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) _exit(3);
            sockaddr_in remote{};
            remote.sin_family = AF_INET;
            remote.sin_port = htons(kRemotePort);
            inet_pton(AF_INET, kRemote, &remote.sin_addr);
            connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)); // blocks in SYN_SENT
            _exit(0);
        }
        // The lookups must run in the namespace: their netlink sockets are made on a thread inside it.
        ASSERT_TRUE(m_ns->onThread([&] {
            m_diag = std::make_unique<platform::SocketDiag>();
            m_tokens = std::make_unique<platform::SourceAppAuditToken>();
            m_processes = std::make_unique<ProcessDetailsHelpers>();
        }));
        ASSERT_TRUE(m_diag->isOpen());
        // Wait (bounded) until the child's connect is under way.
        for (int i = 0; i < 3000 && !m_diag->findTcpSocket(flow()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void TearDown() override {
        m_diag.reset();
        m_tokens.reset();
        m_processes.reset();
        if (m_child > 0) {
            kill(m_child, SIGKILL);
            waitpid(m_child, nullptr, 0);
        }
        if (m_nsFd >= 0) close(m_nsFd);
        m_ns.reset();
    }

    static FlowAddresses flow() { return FlowAddresses{kLocal, kLocalPort, kRemote, kRemotePort}; }

    std::unique_ptr<testing::Netns> m_ns;
    int m_nsFd = -1;
    pid_t m_child = -1;
    std::unique_ptr<platform::SocketDiag> m_diag;
    std::unique_ptr<platform::SourceAppAuditToken> m_tokens;
    std::unique_ptr<ProcessDetailsHelpers> m_processes;
};

TEST_F(SynSentProcess, SocketOwnerAndProcessAreFound) {
    const auto socket = m_diag->findTcpSocket(flow());
    ASSERT_TRUE(socket.has_value()) << "the child's SYN_SENT socket was not found";
    EXPECT_NE(socket->inode, 0u);
    EXPECT_EQ(socket->uid, 0u);

    platform::SocketOwners owners;
    EXPECT_EQ(owners.pidOfSocket(socket->inode, socket->uid), m_child);
    // A second lookup is served from the cache (and checked against /proc).
    EXPECT_EQ(owners.pidOfSocket(socket->inode, socket->uid), m_child);

    // Other addresses: no socket.
    EXPECT_FALSE(m_diag->findTcpSocket(FlowAddresses{kLocal, kLocalPort, kRemote, 10}).has_value());
    EXPECT_FALSE(m_diag->findTcpSocket(FlowAddresses{"x", 1, kRemote, 9}).has_value());
}

TEST_F(SynSentProcess, TokenLeadsToPidAndName) {
    const auto token = m_tokens->tokenFor(flow());
    ASSERT_TRUE(token.has_value());
    ASSERT_EQ(token->size(), 32u);

    platform::FilterSocketFlow flow;
    flow.remoteEndpoint = platform::HostEndpoint{kRemote, "9"};
    flow.localEndpoint = platform::HostEndpoint{kLocal, std::to_string(kLocalPort)};
    LogCapture log;
    // From the flow as the provider has it (its addresses), and from the token alone.
    for (const ProcessDetails& details :
         {m_processes->processDetails(flow), ProcessDetailsHelpers::processDetails(token)}) {
        EXPECT_EQ(details.pid, m_child);
        EXPECT_EQ(details.name, ownExecutableName()); // forked from the test, so the same executable
    }
    // Nothing to complain of; which lookup found the process is a debug line only.
    for (const auto& e : log.entries())
        EXPECT_EQ(e.level, oslog::Level::debug) << e.message;

    // Once the process is gone its pid is still known, its name no more.
    const pid_t gone = m_child;
    kill(m_child, SIGKILL);
    waitpid(m_child, nullptr, 0);
    m_child = -1;
    const ProcessDetails after = ProcessDetailsHelpers::processDetails(token);
    EXPECT_EQ(after.pid, gone);
    EXPECT_FALSE(after.name.has_value());
}

TEST(ProcessDetailsHelpers, FailuresAreLoggedAndAbsent) {
    LogCapture log;
    ProcessDetails d = ProcessDetailsHelpers::processDetails(std::nullopt);
    EXPECT_FALSE(d.pid);
    EXPECT_FALSE(d.name);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Agent: No audit token"});

    for (std::size_t size : {31u, 33u}) {
        LogCapture sized;
        d = ProcessDetailsHelpers::processDetails(std::vector<std::uint8_t>(size, 0));
        EXPECT_FALSE(d.pid);
        EXPECT_FALSE(d.name);
        EXPECT_EQ(sized.lines(), (std::vector<std::string>{"Agent: Invalid audit token", "Agent: Could not get PID"}))
            << size;
    }
}

TEST(ProcessDetailsHelpers, ExitedProcessGivesPidWithoutName) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    AuditToken token;
    token.pid = child; // no start time: the pid is taken as it is
    LogCapture log;
    const ProcessDetails d = ProcessDetailsHelpers::processDetails(token.bytes());
    EXPECT_EQ(d.pid, child);
    EXPECT_FALSE(d.name);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Agent: Could not get process name"});
}

TEST(ProcessDetailsHelpers, ReusedPidIsNoMatch) {
    AuditToken token;
    token.pid = getpid();
    token.processStart = platform::processStartTime(getpid()).value() + 1;
    EXPECT_FALSE(ProcessDetailsHelpers::pidFromAuditToken(token.bytes()).has_value());
    token.processStart = platform::processStartTime(getpid()).value();
    EXPECT_EQ(ProcessDetailsHelpers::pidFromAuditToken(token.bytes()), getpid());
    EXPECT_EQ(ProcessDetailsHelpers::processName(getpid()), ownExecutableName());
}

TEST(ProcessDetailsHelpers, DeletedExecutableKeepsItsName) {
    const test::TempDir dir("tw-exe");
    const std::filesystem::path copy = dir.path() / "tw-sleeper";
    std::filesystem::copy_file("/bin/sleep", copy, std::filesystem::copy_options::overwrite_existing);
    const pid_t parent = getpid();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        tw::test::tieToParent(parent);
        execl(copy.c_str(), "tw-sleeper", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait (bounded) until the child runs the copy.
    for (int i = 0; i < 3000; ++i) {
        std::error_code ec;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == copy) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::filesystem::remove(copy);
    char buffer[1024];
    const int length = platform::procPidPath(child, buffer, sizeof(buffer));
    EXPECT_EQ(std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0), copy.string());
    EXPECT_EQ(ProcessDetailsHelpers::processName(child), "tw-sleeper");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

} // namespace
} // namespace tw
