// The filter daemon as a whole, started in the client namespace of a namespace pair whose peer runs a
// server and a small DNS responder.

#include "platform/netext/Command.h"
#include "tests/support/DnsFrames.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/TcpProbe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tw::testing;
using namespace std::chrono_literals;

namespace {

const std::string kServer = "203.0.113.10";

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = NetnsPair::unavailableReason()) GTEST_SKIP() << *why;
        m_pair = std::make_unique<NetnsPair>("e2e");
        ASSERT_TRUE(m_pair->ok()) << m_pair->error();
        ASSERT_TRUE(m_pair->addPeerAddress(kServer));
        m_server = std::make_unique<TcpServer>(kServer, 8080, m_pair->peer());
        m_dns = m_pair->spawn(m_pair->peer(), {TW_DNS_RESPONDER, NetnsPair::kPeerV4, "ads.example=" + kServer});
        m_log = ::testing::TempDir() + "tw-daemon-" + std::to_string(getpid()) + ".log";
        std::remove(m_log.c_str());
        setenv("TARNWICK_LOG_STDERR", "1", 1);
    }
    void TearDown() override {
        m_server.reset();
        m_pair.reset();
        std::remove(m_log.c_str());
    }

    pid_t startDaemon() {
        pid_t pid = m_pair->spawn(m_pair->client(), {TW_DAEMON_PATH, "--enable-filter"}, m_log);
        for (int i = 0; i < 100 && !rulesInstalled(); ++i) std::this_thread::sleep_for(50ms);
        return pid;
    }
    bool rulesInstalled() const {
        std::string out;
        m_pair->run(m_pair->client(), {"iptables-save"}, &out);
        std::string out6;
        m_pair->run(m_pair->client(), {"ip6tables-save"}, &out6);
        return out.find("-A OUTPUT -j TARNWICK_OUT") != std::string::npos &&
               out6.find("-A OUTPUT -j TARNWICK_OUT") != std::string::npos;
    }
    bool anyRuleLeft() const {
        std::string out, out6;
        m_pair->run(m_pair->client(), {"iptables-save"}, &out);
        m_pair->run(m_pair->client(), {"ip6tables-save"}, &out6);
        return (out + out6).find("TARNWICK") != std::string::npos;
    }
    std::string log() const {
        std::ifstream in(m_log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    /// Asks the peer's responder for a name from the client namespace, as a program's resolver would.
    bool resolve(const std::string& name) {
        EnterNetns in(m_pair->client());
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(53);
        inet_pton(AF_INET, NetnsPair::kPeerV4, &dst.sin_addr);
        auto query = dnsMessage(0x5151, false, name);
        bool answered = false;
        for (int attempt = 0; attempt < 5 && !answered; ++attempt) { // the responder may still be starting
            sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
            char buf[512];
            answered = recv(fd, buf, sizeof buf, 0) > 12;
        }
        close(fd);
        return answered;
    }

    std::unique_ptr<NetnsPair> m_pair;
    std::unique_ptr<TcpServer> m_server;
    pid_t m_dns = -1;
    std::string m_log;
};

} // namespace

TEST_F(DaemonTest, StartsFilteringLearnsNamesAndRemovesItsRulesOnSigterm) {
    pid_t daemon = startDaemon();
    ASSERT_TRUE(rulesInstalled()) << log();
    ASSERT_TRUE(resolve("ads.example"));
    EXPECT_EQ(outcomeName(connectOnce(kServer, 8080, 5s, 0, m_pair->client()).outcome),
              outcomeName(ConnectOutcome::connected));
    int status = m_pair->stopProcess(daemon, SIGTERM, 10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log();
    EXPECT_FALSE(anyRuleLeft());
    std::string text = log();
    EXPECT_NE(text.find("Agent: Tarnwick Starting Agent"), std::string::npos) << text;
    EXPECT_NE(text.find("Agent: Filter settings applied successfully"), std::string::npos) << text;
    EXPECT_NE(text.find("Agent: => Storing DNS Cache Object: {\"Hostname\":\"ads.example\",\"ipAddresses\":[\"" +
                        kServer + "\"]"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Agent: Stopping filter"), std::string::npos) << text;
}

TEST_F(DaemonTest, KilledDaemonLeavesTrafficFlowingAndTheNextStopCleansUp) {
    pid_t daemon = startDaemon();
    ASSERT_TRUE(rulesInstalled()) << log();
    m_pair->stopProcess(daemon, SIGKILL);
    EXPECT_TRUE(rulesInstalled()) << "a killed daemon cannot remove its rules";
    auto r = connectOnce(kServer, 8080, 5s, 0, m_pair->client());
    EXPECT_EQ(outcomeName(r.outcome), outcomeName(ConnectOutcome::connected));
    EXPECT_LT(r.elapsed, 1000ms);

    daemon = startDaemon(); // over the leftovers
    ASSERT_TRUE(rulesInstalled()) << log();
    EXPECT_EQ(connectOnce(kServer, 8080, 5s, 0, m_pair->client()).outcome, ConnectOutcome::connected);
    m_pair->stopProcess(daemon, SIGINT, 10000);
    EXPECT_FALSE(anyRuleLeft());
}
