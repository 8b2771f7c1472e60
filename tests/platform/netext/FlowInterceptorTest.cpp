// The flow interceptor on a real netfilter queue, inside a pair of network namespaces made by the test.

#include "platform/netext/FlowInterceptor.h"
#include "platform/netext/Command.h"
#include "platform/netext/FlowMarks.h"
#include "platform/netext/QueueHolder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/TcpProbe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <iostream>
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tw::platform;
using namespace tw::testing;
using namespace std::chrono_literals;

namespace {

// The peer namespace serves all four addresses on this port, "blocked" ones included. If a
// connection to one of them fails, the verdict did it and not a missing server.
constexpr std::uint16_t kPort = 8080;
const std::string kAllowedV4 = "203.0.113.10", kBlockedV4 = "203.0.113.20";
const std::string kAllowedV6 = "2001:db8:1::10", kBlockedV6 = "2001:db8:1::20";

FilterSettings outboundTcpSettings() {
    FilterRule rule;
    rule.networkRule.protocol = NetworkProtocol::tcp;
    rule.networkRule.direction = TrafficDirection::outbound;
    rule.action = FilterAction::filterData;
    FilterSettings s;
    s.rules = {rule, rule};
    s.defaultAction = FilterAction::allow;
    return s;
}

// Chain and queue number are fixed so that the tests can search the firewall dump and the kernel's
// queue table for them. With several queues the numbers go up from 4747, so four queues take 4747
// to 4750.
FlowInterceptorOptions testOptions() {
    FlowInterceptorOptions o;
    o.firewall.chainName = "TW_TEST_OUT";
    o.firewall.queueNumber = 4747;
    o.firewall.socketMark = kExtensionSocketMark;
    o.firewall.rejectMark = kRejectFlowMark;
    return o;
}

// Gives each test a client and a peer namespace with servers on the peer side. The test thread
// itself moves into the client namespace, and threads started afterwards inherit it, so the
// interceptor and the connecting clients all work there.
class FlowInterceptorTest : public ::testing::Test {
protected:
    // The servers are set up before this thread enters the client namespace. A skip or failure
    // here still runs TearDown, which then resets pointers that may be null.
    void SetUp() override {
        if (auto why = networkNamespaceUnavailable()) GTEST_SKIP() << *why;
        m_pair = std::make_unique<NetnsPair>("fi");
        ASSERT_TRUE(m_pair->ok()) << m_pair->error();
        m_servers =
            std::make_unique<PeerServers>(*m_pair, std::vector{kAllowedV4, kBlockedV4, kAllowedV6, kBlockedV6}, kPort);
        ASSERT_EQ(m_servers->error(), "");
        m_inClient = std::make_unique<EnterNetns>(m_pair->client());
        ASSERT_TRUE(m_inClient->ok());
    }
    // The order is the reverse of SetUp. The interceptor has to go while this thread is still in
    // the client namespace, since its rules are there. It must also go before m_seen and its
    // mutex, which its handler uses and which would otherwise be destroyed first as the later
    // members.
    void TearDown() override {
        m_interceptor.reset(); // stops, removing the rules of the client namespace
        m_inClient.reset();
        m_servers.reset();
        m_pair.reset();
    }

    /// Blocks the two "blocked" addresses, allows everything else.
    FlowInterceptor::FlowHandler blockList() {
        // Runs on the interceptor's threads, hence the lock around m_seen. Flows are recorded in
        // the order they are decided.
        return [this](const FilterSocketFlow& flow) {
            std::lock_guard lock(m_seenMutex);
            m_seen.push_back(flow);
            bool blocked = flow.remoteEndpoint &&
                           (flow.remoteEndpoint->hostname == kBlockedV4 || flow.remoteEndpoint->hostname == kBlockedV6);
            return blocked ? FilterVerdict::drop : FilterVerdict::allow;
        };
    }

    // A failed start is only recorded as a test failure, as a function that returns a value cannot
    // use ASSERT; the caller gets the interceptor either way.
    FlowInterceptor& start(FlowInterceptor::FlowHandler handler, FlowInterceptorOptions options = testOptions()) {
        m_interceptor = std::make_unique<FlowInterceptor>(options);
        auto error = m_interceptor->start(outboundTcpSettings(), std::move(handler));
        EXPECT_FALSE(error) << *error;
        return *m_interceptor;
    }

    std::unique_ptr<NetnsPair> m_pair;
    std::unique_ptr<PeerServers> m_servers;
    std::unique_ptr<EnterNetns> m_inClient;
    std::unique_ptr<FlowInterceptor> m_interceptor;
    std::mutex m_seenMutex;
    std::vector<FilterSocketFlow> m_seen;
};

std::string firewallDump() {
    return runCommand({"iptables-save"}).output + runCommand({"ip6tables-save"}).output;
}

} // namespace

TEST_F(FlowInterceptorTest, AllowedFlowsConnectAndDroppedFlowsAreRefusedAtOnce) {
    auto& interceptor = start(blockList());
    struct Case {
        std::string address;
        ConnectOutcome want;
    };
    // Connections are made one after another, so the positions in m_seen follow this table: 0 is
    // the allowed IPv4 flow and 2 the allowed IPv6 one.
    Case cases[] = {{kAllowedV4, ConnectOutcome::connected},
                    {kBlockedV4, ConnectOutcome::refused},
                    {kAllowedV6, ConnectOutcome::connected},
                    {kBlockedV6, ConnectOutcome::refused}};
    for (const auto& c : cases) {
        auto r = connectOnce(c.address, kPort, 5s);
        EXPECT_EQ(outcomeName(r.outcome), outcomeName(c.want)) << c.address;
        // Refused at once: the reset answers the first SYN, which is never sent again.
        EXPECT_EQ(r.retransmits, 0u) << c.address << " " << outcomeName(r.outcome);
    }
    // The servers accept on threads of their own: a connection the client sees made may not be counted yet.
    for (int i = 0; i < 6000 && m_servers->acceptedAfterWarmUp(kAllowedV4) < 1; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(m_servers->acceptedAfterWarmUp(kBlockedV4), 0);
    EXPECT_EQ(m_servers->acceptedAfterWarmUp(kBlockedV6), 0);
    EXPECT_EQ(m_servers->acceptedAfterWarmUp(kAllowedV4), 1);

    std::lock_guard lock(m_seenMutex);
    ASSERT_EQ(m_seen.size(), 4u);
    EXPECT_EQ(m_seen[0].localEndpoint->hostname, NetnsPair::kClientV4);
    EXPECT_EQ(m_seen[0].remoteEndpoint->port, "8080");
    EXPECT_EQ(m_seen[2].localEndpoint->hostname, NetnsPair::kClientV6);
    EXPECT_TRUE(m_seen[2].isIPv6);
    auto counters = interceptor.counters();
    EXPECT_EQ(counters.flows, 4u);
    EXPECT_EQ(counters.allowed, 2u);
    EXPECT_EQ(counters.dropped, 2u);
}

// The handler only parks the flow, and the resumer answers it twice after 300 ms. The first
// answer, a drop, is taken and adds 1; the second finds nothing waiting and adds 0, so the sum
// must be exactly 1 and the connection refused.
TEST_F(FlowInterceptorTest, PausedFlowWaitsForItsVerdictAndGetsExactlyOne) {
    std::mutex mutex;
    std::vector<FilterSocketFlow> paused;
    auto& interceptor = start([&](const FilterSocketFlow& flow) {
        std::lock_guard lock(mutex);
        paused.push_back(flow);
        return FilterVerdict::pause;
    });
    std::atomic<int> accepted{0};
    std::thread resumer([&] {
        std::this_thread::sleep_for(300ms);
        std::lock_guard lock(mutex);
        for (const auto& f : paused) {
            accepted += interceptor.resumeFlow(f, FilterVerdict::drop);
            accepted += interceptor.resumeFlow(f, FilterVerdict::allow); // too late: ignored
        }
    });
    auto r = connectOnce(kAllowedV4, kPort, 5s);
    resumer.join();
    EXPECT_EQ(outcomeName(r.outcome), outcomeName(ConnectOutcome::refused));
    // Below the 300 ms sleep on purpose: the resumer starts sleeping before the connection attempt
    // begins, so the measured time can come out a little shorter.
    EXPECT_GE(r.elapsed, 250ms);
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(m_servers->acceptedAfterWarmUp(kAllowedV4), 0);
}

// Nobody answers the flow here, so the interceptor's own time limit has to. There is no block list
// in this test; the "blocked" address is simply a target with a server behind it, and reaching it
// shows that the limit ends in an allow.
TEST_F(FlowInterceptorTest, FlowLeftPausedIsAllowedAfterTwoSecondsAndLogged) {
    tw::testsupport::LogCapture log;
    std::mutex keptMutex; // the handler runs on the interceptor's thread
    FilterSocketFlow kept;
    auto& interceptor = start([&](const FilterSocketFlow& flow) {
        std::lock_guard lock(keptMutex);
        kept = flow;
        return FilterVerdict::pause;
    });
    // The client waits 6 s, well beyond the two-second limit, so it cannot give up first.
    auto r = connectOnce(kBlockedV4, kPort, 6s);
    EXPECT_EQ(outcomeName(r.outcome), outcomeName(ConnectOutcome::connected));
    EXPECT_GE(r.elapsed, 1900ms) << "allowed before the watchdog's two seconds";
    FilterSocketFlow late;
    {
        std::lock_guard lock(keptMutex);
        late = kept;
    }
    // The flow has already been let go, so the late drop is turned down and changes nothing.
    EXPECT_FALSE(interceptor.resumeFlow(late, FilterVerdict::drop));
    EXPECT_EQ(interceptor.counters().expired, 1u);
    EXPECT_TRUE(log.contains("Agent: Flow to 203.0.113.20 port 8080 waited too long for a verdict, allowing it"));
}

// The handler drops whatever it is asked about, so a connection that succeeds was never put to it.
// The last connection repeats a blocked address without the mark: it is refused and counted, which
// shows that the mark made the difference.
TEST_F(FlowInterceptorTest, LoopbackAndTheExtensionsOwnSocketsAreNeverAsked) {
    // Bound on the client side, because this thread is already in that namespace; the peer's
    // servers cannot be reached over this loopback.
    TcpServer local("127.0.0.1", kPort);
    ASSERT_TRUE(local.ok());
    std::atomic<int> asked{0};
    start([&](const FilterSocketFlow&) {
        asked++;
        return FilterVerdict::drop;
    });
    EXPECT_EQ(connectOnce("127.0.0.1", kPort, 3s).outcome, ConnectOutcome::connected);
    EXPECT_EQ(connectOnce(kBlockedV4, kPort, 3s, kExtensionSocketMark).outcome, ConnectOutcome::connected);
    EXPECT_EQ(connectOnce(kBlockedV6, kPort, 3s, kExtensionSocketMark).outcome, ConnectOutcome::connected);
    EXPECT_EQ(asked.load(), 0);
    EXPECT_EQ(connectOnce(kBlockedV4, kPort, 3s).outcome, ConnectOutcome::refused);
    EXPECT_EQ(asked.load(), 1);
}

TEST_F(FlowInterceptorTest, StopRemovesEveryRuleAndTrafficFlowsWhenNobodyListens) {
    auto& interceptor = start(blockList());
    EXPECT_NE(firewallDump().find("TW_TEST_OUT"), std::string::npos);
    interceptor.stop();
    interceptor.stop(); // twice is fine
    EXPECT_EQ(firewallDump().find("TW_TEST_OUT"), std::string::npos) << firewallDump();
    EXPECT_EQ(connectOnce(kBlockedV4, kPort, 3s).outcome, ConnectOutcome::connected);

    // Rules left behind by an extension that died: the queue has no listener, so traffic passes.
    FirewallRules rules(testOptions().firewall);
    // Installed without an interceptor, so the rules point at a queue nobody reads. The bypass
    // flag on the queue rule makes the kernel accept such packets instead of dropping them.
    ASSERT_FALSE(rules.install(outboundTcpSettings()));
    EXPECT_TRUE(rules.isInstalled(IpFamily::v4));
    EXPECT_TRUE(rules.isInstalled(IpFamily::v6));
    EXPECT_EQ(connectOnce(kBlockedV4, kPort, 3s).outcome, ConnectOutcome::connected);
    EXPECT_EQ(connectOnce(kBlockedV6, kPort, 3s).outcome, ConnectOutcome::connected);

    // A new start over the leftovers replaces them rather than stacking a second jump.
    ASSERT_FALSE(interceptor.start(outboundTcpSettings(), blockList()));
    // Refused again, so the restarted interceptor is reading the queue and its verdicts count. The
    // same object can be started after a stop.
    EXPECT_EQ(connectOnce(kBlockedV4, kPort, 3s).outcome, ConnectOutcome::refused);
    auto dump = runCommand({"iptables-save"}).output;
    // First and last hit at the same offset mean a single jump; the refusal above already shows
    // that there is one.
    EXPECT_EQ(dump.find("-A OUTPUT -j TW_TEST_OUT"), dump.rfind("-A OUTPUT -j TW_TEST_OUT"));
    interceptor.stop();
    EXPECT_EQ(firewallDump().find("TW_TEST_OUT"), std::string::npos);
}

// Clients pinned to different processors spread their SYNs over the queues. Allowed flows are
// decided in the handler and blocked ones by a separate thread, and at the end the totals must
// show one decision for each connection.
TEST_F(FlowInterceptorTest, SeveralQueuesShareTheFlowsEachDecidedOnceOnItsOwnThread) {
    // Connections made on each processor: the kernel queues a SYN on the queue of the CPU that sent it.
    std::vector<int> cpus;
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // The numbers of the usable processors may have gaps, for instance in a container, so the real
    // numbers are collected rather than just counted.
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    if (cpus.size() < 2) GTEST_SKIP() << "one processor: every SYN goes to the same queue";
    const auto queues = static_cast<std::uint16_t>(std::min<std::size_t>(4, cpus.size()));

    std::mutex mutex;
    // A flow is told apart by queue and identifier together. The set swallows repeats, so its size
    // matches the number of flows only if no pair came up twice.
    std::set<std::pair<std::uint16_t, std::uint32_t>> identities;
    std::set<std::thread::id> threads;
    int decidedElsewhere = 0; // on a processor whose SYNs go to another queue
    std::vector<FilterSocketFlow> paused;
    std::condition_variable pausedChanged;
    auto options = testOptions();
    options.firewall.queueCount = queues;
    auto& interceptor = start(
        [&](const FilterSocketFlow& flow) {
            std::lock_guard lock(mutex);
            identities.emplace(flow.queue, flow.identifier);
            threads.insert(std::this_thread::get_id());
            // The fanout picks the queue by processor number modulo the number of queues: with 4
            // queues, a SYN sent on processor 5 goes to queue 1. flow.queue is compared as an
            // index from 0, not as 4747 and up.
            if (sched_getcpu() % queues != flow.queue) decidedElsewhere++;
            // Blocked flows are answered later, from another thread.
            if (flow.remoteEndpoint->hostname == kBlockedV4) {
                paused.push_back(flow);
                pausedChanged.notify_all();
                return FilterVerdict::pause;
            }
            return FilterVerdict::allow;
        },
        options);
    EXPECT_EQ(interceptor.queueCount(), queues);
    EXPECT_NE(firewallDump().find("--queue-balance 4747:" + std::to_string(4747 + queues - 1)), std::string::npos)
        << firewallDump();

    // Answers the parked flows while holding the mutex, which the handler needs too; the wait
    // releases it so that new flows can be parked. The 20 ms limit also lets the loop notice
    // resumerStop, which is set without a notification.
    std::atomic<bool> resumerStop{false};
    std::atomic<int> resumed{0}, resumedTwice{0};
    std::thread resumer([&] {
        std::unique_lock lock(mutex);
        while (!resumerStop) {
            pausedChanged.wait_for(lock, 20ms);
            for (const auto& f : paused) {
                resumed += interceptor.resumeFlow(f, FilterVerdict::drop);
                // A second answer to the same flow must be refused, so this sum stays at 0.
                resumedTwice += interceptor.resumeFlow(f, FilterVerdict::allow);
            }
            paused.clear();
        }
    });

    constexpr int kAllowedEach = 20;
    std::atomic<int> connected{0}, refusedAtOnce{0}, other{0};
    std::vector<std::thread> clients;
    // At most two clients for each queue: 4 queues on 16 processors give 8 clients, on the first 8
    // usable processors.
    for (std::size_t i = 0; i < std::min<std::size_t>(cpus.size(), 2u * queues); ++i) {
        // The processor is copied into the thread, because the loop variable moves on while the
        // thread runs.
        clients.emplace_back([&, cpu = cpus[i]] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            // A pid of 0 means the calling thread alone, so each client sends its SYNs from its
            // own processor and thereby chooses its queue.
            sched_setaffinity(0, sizeof one, &one);
            for (int k = 0; k < kAllowedEach; ++k)
                (connectOnce(kAllowedV4, kPort, 5s).outcome == ConnectOutcome::connected ? connected : other)++;
            auto r = connectOnce(kBlockedV4, kPort, 5s);
            (r.outcome == ConnectOutcome::refused && r.retransmits == 0 ? refusedAtOnce : other)++;
        });
    }
    for (auto& t : clients) t.join();
    // Only after the clients are joined: each of them waits for its blocked flow to be answered,
    // so no flow is left parked when the resumer ends.
    resumerStop = true;
    resumer.join();

    // With 8 clients this makes 160 connections, 8 refusals and 168 flows in all.
    const int clientCount = static_cast<int>(clients.size());
    EXPECT_EQ(connected.load(), clientCount * kAllowedEach);
    EXPECT_EQ(refusedAtOnce.load(), clientCount) << "a drop given from another thread is refused at once";
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(resumed.load(), clientCount);
    EXPECT_EQ(resumedTwice.load(), 0);
    auto counters = interceptor.counters();
    ASSERT_EQ(counters.flowsPerQueue.size(), queues);
    for (std::uint16_t q = 0; q < queues; ++q) EXPECT_GT(counters.flowsPerQueue[q], 0u) << "queue " << q;
    // One verdict per flow, and no two flows taken for one.
    EXPECT_EQ(counters.flows, static_cast<std::uint64_t>(clientCount * (kAllowedEach + 1)));
    EXPECT_EQ(counters.allowed + counters.dropped, counters.flows);
    EXPECT_EQ(counters.expired, 0u);
    // The interceptor is still running and its handler writes to these under the same mutex.
    std::lock_guard lock(mutex);
    EXPECT_EQ(identities.size(), counters.flows);
    EXPECT_GE(threads.size(), 2u) << "the flows were decided on one thread";
    EXPECT_EQ(decidedElsewhere, 0) << "each queue's thread runs on the processors whose SYNs it gets";
}

// The handler never answers, so each connection hangs until something else frees it. Eight clients
// are held across four queues, and a single stop has to release them all as allowed.
TEST_F(FlowInterceptorTest, StoppingSeveralQueuesFreesEveryHeldFlowAndWithoutListenerTrafficFlows) {
    auto options = testOptions();
    options.firewall.queueCount = 4;
    options.pauseLimit = 60s; // only the stop may free them
    std::atomic<int> held{0};
    auto& interceptor = start(
        [&](const FilterSocketFlow&) {
            held++;
            return FilterVerdict::pause;
        },
        options);
    std::vector<std::thread> clients;
    std::atomic<int> connected{0};
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            if (connectOnce(kAllowedV4, kPort, 10s).outcome == ConnectOutcome::connected) connected++;
        });
    }
    // Waits until all eight are held. A stop before that could let a late SYN pass through the
    // removed rules and prove nothing about held flows.
    for (int i = 0; i < 3000 && held < 8; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(held.load(), 8) << "the connections never reached the queues";
    interceptor.stop();
    for (auto& t : clients) t.join();
    // Held for 60 s otherwise, the clients give up after 10 s: connecting at all means the stop let them go.
    EXPECT_EQ(connected.load(), 8);
    EXPECT_EQ(firewallDump().find("TW_TEST_OUT"), std::string::npos) << firewallDump();

    // The rules of a daemon that was killed: nobody reads any of the queues, so traffic passes.
    FirewallRules rules(options.firewall);
    ASSERT_FALSE(rules.install(outboundTcpSettings()));
    for (const auto& address : {kBlockedV4, kBlockedV6})
        EXPECT_EQ(outcomeName(connectOnce(address, kPort, 3s).outcome), outcomeName(ConnectOutcome::connected));
    rules.remove();
}

// The holder of a queue is the process, also when the socket bound to the queue is not the process's first
// netfilter socket and so has a port other than its process id.
TEST_F(FlowInterceptorTest, TheQueueHolderIsTheProcessWhateverThePortOfItsSocket) {
    // Opened before the interceptor because the kernel gives the process id as port only to the
    // first netlink socket of a process that binds automatically. The queues' sockets then get
    // other ports, and the holder can no longer be found by taking the port for a process id.
    mnl_socket* first = mnl_socket_open(NETLINK_NETFILTER);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(mnl_socket_bind(first, 0, MNL_SOCKET_AUTOPID), 0);
    auto options = testOptions();
    options.firewall.queueCount = 2;
    start(blockList(), options);
    // Two queues from 4747 take 4747 and 4748, which leaves 4749 as the one nobody holds.
    for (std::uint16_t queue : {std::uint16_t{4747}, std::uint16_t{4748}}) {
        const auto holder = netfilterQueueHolder(queue);
        ASSERT_TRUE(holder) << queue;
        EXPECT_NE(holder->portId, static_cast<std::uint32_t>(getpid())) << "the first socket has the process id";
        EXPECT_EQ(holder->processId, std::optional<pid_t>(getpid())) << queue;
    }
    EXPECT_FALSE(netfilterQueueHolder(4749)) << "nobody holds it";
    m_interceptor.reset();
    EXPECT_FALSE(netfilterQueueHolder(4747)) << "let go when stopped";
    mnl_socket_close(first);
}

TEST_F(FlowInterceptorTest, FloodOfBlockedConnectionsNeverGetsThrough) {
    // A tiny queue and slow decisions: most SYNs find the queue full. They must be dropped (and retried by
    // the kernel), never let through.
    auto options = testOptions();
    // Room for 16 waiting packets against 1000 SYNs sent in one go, while the handler needs at
    // least half a second for that many at 500 microseconds each.
    options.queueMaxLength = 16;
    start(
        [](const FilterSocketFlow&) {
            std::this_thread::sleep_for(500us);
            return FilterVerdict::drop;
        },
        options);

    // A batch keeps 1000 sockets open next to the test's own files, which is close to the usual
    // soft limit of 1024. The soft limit may be raised without privileges, but only up to the hard
    // one.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &lim);

    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(kPort);
    inet_pton(AF_INET, kBlockedV4.c_str(), &dst.sin_addr);
    ConnectTally tally;
    constexpr int kBatches = 3, kBatch = 1000;
    for (int b = 0; b < kBatches; ++b) {
        std::vector<pollfd> fds;
        for (int i = 0; i < kBatch; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            // The socket does not block, so this only sends the SYN and returns; the outcome is
            // collected by settleConnects, and the return value says nothing yet.
            connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
            fds.push_back({fd, POLLOUT, 0});
        }
        // The tally runs on over all batches. Six seconds leave time for SYNs lost to the full
        // queue to be sent again, so a retry that slipped through would show as connected.
        settleConnects(fds, std::chrono::steady_clock::now() + 6s, tally);
    }
    EXPECT_EQ(tally.connected, 0);
    EXPECT_EQ(m_servers->acceptedAfterWarmUp(kBlockedV4), 0);
    // Every one of the 3000 attempts must be in exactly one of the three groups, or a connection
    // could have gone uncounted.
    EXPECT_EQ(tally.connected + tally.refused + tally.unfinished, kBatches * kBatch);

    // The queue did overflow (otherwise this test proves nothing): the kernel counts what it dropped.
    std::ifstream stats("/proc/thread-self/net/netfilter/nfnetlink_queue");
    // The path goes through thread-self because the namespace belongs to this thread; the
    // process's main entry could show a different one.
    std::string line;
    unsigned long long queueDropped = 0;
    while (std::getline(stats, line)) {
        std::istringstream in(line);
        unsigned long long queue, portid, total, mode, range, dropped;
        // The sixth column counts packets dropped because the queue was full. Only the line of
        // queue 4747 counts, and without one the value stays 0 and the check below fails.
        if (in >> queue >> portid >> total >> mode >> range >> dropped && queue == 4747) queueDropped = dropped;
    }
    EXPECT_GT(queueDropped, 0u);
    std::cout << "flood: " << tally.refused << " refused, " << tally.unfinished << " still retrying, " << queueDropped
              << " SYNs dropped by the full queue, 0 connected\n";
}
