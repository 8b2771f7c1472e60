// Connection setup from several client processes to a server in a peer namespace, with no filter and
// through the filter (netfilter queues with a thread each, frame-capture drain, name-cache lookup, provider,
// decision, verdict), interleaved in one run so that a loaded machine weighs on every mode alike; prints the
// rates, the connect latency and their ratios to no filter. Needs root.
//
// Modes, each run with 1, 4 and 8 client processes in every round:
//   none          no filter
//   queue only    the same rules and queues read by the simplest reader there is (a thread per queue, on
//                 the processors whose SYNs it gets, in a blocking read, every SYN accepted at once): what the
//                 kernel's round trip to a program costs, the floor under any queue reader
//   allow at once a decision source that allows every flow at once: the cost of the interception alone
//   empty lists   the decision engine as the daemon runs it, with the sample filters and 150 domain list
//                 entries but no process lists (the process behind a flow is never needed)
//   deny, BPF     the same with a process deny list of 50 entries: every flow needs its process, found from
//                 the kernel's connect-time record (where BPF is allowed)
//   deny, diag    the same, found by socket diagnostics and /proc
// The process lookups made in the deny modes are timed one by one inside the daemon's path.
//
// Then a flood: 10^5 connection attempts to a deny-listed address from four processes at once, while a fifth
// keeps connecting to an allowed one: none of the flood may connect, and the allowed connections go on.
//
// Usage: connection_rate_bench [seconds-per-run] [rounds] [queues] [client counts, comma-separated: 1,4,8]
//        [--no-flood]

#include "com_tarnwick_macos_agent_filter/filter/FilterDataProvider.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterEngine.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterPacketProvider.h"
#include "com_tarnwick_macos_agent_filter/services/AgentMain.h"
#include "platform/netext/FlowMarks.h"
#include "platform/netext/FrameCapture.h"
#include "platform/oslog/OSLog.h"
#include "platform/process/FlowOwnerMap.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/TcpProbe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

using namespace tw;
using namespace tw::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kPort = 8080;
const std::string kServer = "203.0.113.10";
const std::string kBlocked = "203.0.113.20";

/// Connect latencies in steps of 1 us up to 10 ms (the last bucket holds everything above).
struct Histogram {
    static constexpr std::size_t kBuckets = 10001;
    std::array<std::uint64_t, kBuckets> counts{};
    std::uint64_t total = 0;
    void add(double us) {
        counts[std::min<std::size_t>(kBuckets - 1, static_cast<std::size_t>(us))]++;
        total++;
    }
    void merge(const Histogram& o) {
        for (std::size_t i = 0; i < kBuckets; ++i) counts[i] += o.counts[i];
        total += o.total;
    }
    double percentile(double p) const {
        std::uint64_t want = static_cast<std::uint64_t>(p * static_cast<double>(total)), seen = 0;
        for (std::size_t i = 0; i < kBuckets; ++i) {
            seen += counts[i];
            if (seen > want) return static_cast<double>(i) + 0.5;
        }
        return static_cast<double>(kBuckets);
    }
};

/// Process lookup times in steps of 0.1 us up to 100 us, filled from the queue threads.
struct LookupTimes {
    static constexpr std::size_t kBuckets = 1001;
    std::array<std::atomic<std::uint64_t>, kBuckets> counts{};
    void add(double us) {
        counts[std::min<std::size_t>(kBuckets - 1, static_cast<std::size_t>(us * 10))].fetch_add(
            1, std::memory_order_relaxed);
    }
    void clear() {
        for (auto& c : counts) c = 0;
    }
    std::uint64_t total() const {
        std::uint64_t n = 0;
        for (const auto& c : counts) n += c;
        return n;
    }
    double percentile(double p) const {
        const std::uint64_t want = static_cast<std::uint64_t>(p * static_cast<double>(total()));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < kBuckets; ++i) {
            seen += counts[i];
            if (seen > want) return (static_cast<double>(i) + 0.5) / 10;
        }
        return 100;
    }
};

/// The floor: one thread per queue in a blocking read, each SYN accepted as soon as it is read, nothing else.
class BareQueues {
public:
    explicit BareQueues(const platform::FirewallConfig& config) : m_config(config), m_rules(config) {}
    ~BareQueues() { stop(); }

    bool start(const platform::FilterSettings& settings) {
        for (std::uint16_t i = 0; i < m_config.queueCount; ++i) {
            const auto number = static_cast<std::uint16_t>(m_config.queueNumber + i);
            mnl_socket* socket = mnl_socket_open(NETLINK_NETFILTER);
            if (!socket || mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) return false;
            m_sockets.push_back(socket);
            // Woken now and then to see whether to stop; never while SYNs come.
            timeval tick{0, 100000};
            setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
            char buf[MNL_SOCKET_BUFFER_SIZE];
            nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, number);
            nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_BIND);
            if (mnl_socket_sendto(socket, nlh, nlh->nlmsg_len) < 0) return false;
            nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, number);
            nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, 128);
            if (mnl_socket_sendto(socket, nlh, nlh->nlmsg_len) < 0) return false;
        }
        m_stop = false;
        for (std::size_t i = 0; i < m_sockets.size(); ++i) {
            m_threads.emplace_back([this, i] {
                // On the processors whose SYNs its queue gets, as the filter's own readers.
                cpu_set_t allowed, own;
                CPU_ZERO(&own);
                if (m_config.queueCount > 1 && sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
                    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                        if (CPU_ISSET(cpu, &allowed) && static_cast<std::size_t>(cpu % m_config.queueCount) == i)
                            CPU_SET(cpu, &own);
                    if (CPU_COUNT(&own) > 0) pthread_setaffinity_np(pthread_self(), sizeof own, &own);
                }
                loop(m_sockets[i], static_cast<std::uint16_t>(m_config.queueNumber + i));
            });
        }
        return !m_rules.install(settings);
    }

    void stop() {
        m_rules.remove();
        m_stop = true;
        for (auto& t : m_threads) t.join();
        m_threads.clear();
        for (auto* s : m_sockets) mnl_socket_close(s);
        m_sockets.clear();
    }

private:
    void loop(mnl_socket* socket, std::uint16_t number) {
        std::vector<char> buf(0xffff + MNL_SOCKET_BUFFER_SIZE / 2);
        struct Context {
            mnl_socket* socket;
            std::uint16_t number;
        } context{socket, number};
        while (!m_stop) {
            const ssize_t n = mnl_socket_recvfrom(socket, buf.data(), buf.size());
            if (n <= 0) continue;
            mnl_cb_run(buf.data(), static_cast<std::size_t>(n), 0, 0, [](const nlmsghdr* nlh, void* data) {
                auto* c = static_cast<Context*>(data);
                nlattr* attr[NFQA_MAX + 1] = {};
                if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR]) return MNL_CB_OK;
                auto* ph = static_cast<nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
                char out[256];
                nlmsghdr* verdict = nfq_nlmsg_put(out, NFQNL_MSG_VERDICT, c->number);
                nfq_nlmsg_verdict_put(verdict, static_cast<int>(ntohl(ph->packet_id)), NF_ACCEPT);
                mnl_socket_sendto(c->socket, verdict, verdict->nlmsg_len);
                return MNL_CB_OK;
            }, &context);
        }
    }

    platform::FirewallConfig m_config;
    platform::FirewallRules m_rules;
    std::vector<mnl_socket*> m_sockets;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
};

/// Allows every flow without a look at it: what the interception alone costs.
struct AllowAll : FlowDecisionSource {
    ProcessDetails processDetails(const platform::FilterSocketFlow&) override { return {}; }
    FlowDecision evaluate(const platform::FilterSocketFlow&, const std::optional<std::string>&, LazyProcess&) override {
        return {};
    }
    std::vector<std::string> processWhiteList() override { return {}; }
    bool trainingMode() override { return false; }
};

/// The engine as the provider runs it, with each process lookup timed.
struct TimedEngine : FlowDecisionSource {
    explicit TimedEngine(FilterEngine& engine) : engine(engine) {}
    ProcessDetails processDetails(const platform::FilterSocketFlow& flow) override {
        auto start = Clock::now();
        ProcessDetails p = engine.processDetails(flow);
        times.add(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!p.name) unnamed.fetch_add(1, std::memory_order_relaxed);
        return p;
    }
    FlowDecision evaluate(const platform::FilterSocketFlow& flow, const std::optional<std::string>& domain,
                          LazyProcess& process) override {
        FlowDecision d = engine.evaluate(flow, domain, process);
        if (d.drop) dropped.fetch_add(1, std::memory_order_relaxed);
        return d;
    }
    std::vector<std::string> processWhiteList() override { return engine.processWhiteList(); }
    bool trainingMode() override { return engine.trainingMode(); }

    FilterEngine& engine;
    LookupTimes times;
    std::atomic<long> dropped{0}, unnamed{0};
};

std::shared_ptr<const AgentDefaultsSnapshot> benchSettings(bool processDenyList) {
    auto s = std::make_shared<AgentDefaultsSnapshot>();
    for (int i = 0; i < 50; ++i) {
        const std::string n = std::to_string(i);
        s->domainWhiteList.push_back("allowed" + n + ".example");
        s->domainBlackList.push_back("denied" + n + ".example");
        s->wildcardDomainBlackList.push_back("evil" + n + ".example");
        if (processDenyList) s->processBlackList.push_back("BadTool" + n);
    }
    s->domainBlackList.push_back(kBlocked);
    return s;
}

/// A listener on the peer side that accepts on several threads, so that it never limits the rate.
class Server {
public:
    Server(const std::string& address, const std::string& netns) {
        EnterNetns in(netns);
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        m_ok = in.ok() && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(m_fd, 4096) == 0;
        for (int i = 0; i < 4; ++i) {
            m_threads.emplace_back([this] {
                while (!m_stop) {
                    int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) {
                        m_accepted.fetch_add(1, std::memory_order_relaxed);
                        close(c);
                    }
                }
            });
        }
    }
    ~Server() {
        m_stop = true;
        shutdown(m_fd, SHUT_RDWR);
        for (auto& t : m_threads) t.join();
        close(m_fd);
    }
    bool ok() const { return m_ok; }
    long accepted() const { return m_accepted.load(); }

private:
    int m_fd = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_accepted{0};
    std::vector<std::thread> m_threads;
};

sockaddr_in addressOf(const std::string& text) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(kPort);
    inet_pton(AF_INET, text.c_str(), &dst.sin_addr);
    return dst;
}

struct RunResult {
    double rate = 0; // connections per second, all clients together
    Histogram latency;
    long failed = 0;
};

// What a forked client fills in. The parent has threads: a child must not allocate (another thread may have
// held the allocator's lock at the fork), so its buffers are static.
RunResult g_childResult;
pollfd g_childFds[1000];

/// `clients` processes connect (and reset) one connection after another for `seconds`.
RunResult runClients(int clients, double seconds) {
    struct Child {
        pid_t pid;
        int fd;
    };
    std::vector<Child> children;
    int startPipe[2];
    if (pipe2(startPipe, O_CLOEXEC) != 0) return {};
    for (int c = 0; c < clients; ++c) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) break;
        pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            char go;
            if (read(startPipe[0], &go, 1) != 1) _exit(1);
            RunResult* result = &g_childResult;
            const sockaddr_in dst = addressOf(kServer);
            const auto end = Clock::now() + std::chrono::duration<double>(seconds);
            long done = 0;
            while (Clock::now() < end) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                auto start = Clock::now();
                if (connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) == 0) {
                    result->latency.add(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                    ++done;
                } else {
                    result->failed++;
                }
                linger l{1, 0}; // reset on close: no TIME_WAIT to run out of ports
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                close(fd);
            }
            result->rate = static_cast<double>(done) / seconds;
            const char* p = reinterpret_cast<const char*>(result);
            std::size_t left = sizeof(RunResult);
            while (left > 0) {
                ssize_t n = write(out[1], p, left);
                if (n <= 0) _exit(1);
                p += n;
                left -= static_cast<std::size_t>(n);
            }
            _exit(0);
        }
        close(out[1]);
        children.push_back({pid, out[0]});
    }
    close(startPipe[0]);
    for (std::size_t i = 0; i < children.size(); ++i) {
        [[maybe_unused]] auto w = write(startPipe[1], "g", 1);
    }
    close(startPipe[1]);
    RunResult total;
    auto* one = new RunResult();
    for (auto& c : children) {
        char* p = reinterpret_cast<char*>(one);
        std::size_t left = sizeof(RunResult);
        while (left > 0) {
            ssize_t n = read(c.fd, p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        close(c.fd);
        waitpid(c.pid, nullptr, 0);
        if (left == 0) {
            total.rate += one->rate;
            total.latency.merge(one->latency);
            total.failed += one->failed;
        }
    }
    delete one;
    return total;
}

struct Totals {
    double rate = 0;
    Histogram latency;
    long failed = 0;
    int runs = 0;
    void add(const RunResult& r) {
        rate += r.rate;
        latency.merge(r.latency);
        failed += r.failed;
        ++runs;
    }
    double meanRate() const { return runs ? rate / runs : 0; }
};

/// Load of the machine: the 1-minute load average and how many processors there are.
std::string machineLoad() {
    double load[3] = {};
    getloadavg(load, 3);
    char buf[96];
    std::snprintf(buf, sizeof buf, "load average %.1f %.1f %.1f on %ld processors", load[0], load[1], load[2],
                  sysconf(_SC_NPROCESSORS_ONLN));
    return buf;
}

/// 10^5 attempts at the blocked address from four processes (non-blocking, 1000 at a time) while a fifth
/// connects to the allowed server; returns {connected, refused, unfinished, allowed connections made}.
std::array<long, 4> flood(int attempts) {
    std::vector<std::pair<pid_t, int>> children;
    auto spawn = [&](auto&& body) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            std::array<long, 4> r = body();
            [[maybe_unused]] auto w = write(out[1], r.data(), sizeof r);
            _exit(0);
        }
        close(out[1]);
        children.emplace_back(pid, out[0]);
    };
    const int flooders = 4;
    for (int f = 0; f < flooders; ++f) {
        spawn([&]() -> std::array<long, 4> {
            rlimit lim{4096, 4096};
            setrlimit(RLIMIT_NOFILE, &lim);
            const sockaddr_in dst = addressOf(kBlocked);
            ConnectTally tally;
            for (int done = 0; done < attempts / flooders;) {
                std::size_t count = 0;
                for (; count < 1000 && done < attempts / flooders; ++count, ++done) {
                    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                    connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
                    g_childFds[count] = {fd, POLLOUT, 0};
                }
                std::span<pollfd> fds(g_childFds, count);
                settleConnects(fds, Clock::now() + std::chrono::seconds(3), tally);
            }
            return {tally.connected, tally.refused, tally.unfinished, 0};
        });
    }
    int floodDone[2];
    if (pipe2(floodDone, O_CLOEXEC | O_NONBLOCK) != 0) return {};
    spawn([&]() -> std::array<long, 4> {
        const sockaddr_in dst = addressOf(kServer);
        long served = 0;
        char c;
        while (read(floodDone[0], &c, 1) != 1) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) == 0) ++served;
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            close(fd);
        }
        return {0, 0, 0, served};
    });
    std::array<long, 4> total{};
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (i == children.size() - 1) [[maybe_unused]] auto w = write(floodDone[1], "x", 1);
        std::array<long, 4> r{};
        [[maybe_unused]] auto n = read(children[i].second, r.data(), sizeof r);
        close(children[i].second);
        waitpid(children[i].first, nullptr, 0);
        for (int k = 0; k < 4; ++k) total[static_cast<std::size_t>(k)] += r[static_cast<std::size_t>(k)];
    }
    close(floodDone[0]);
    close(floodDone[1]);
    return total;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 4;
    const auto queues = static_cast<std::uint16_t>(argc > 3 && std::atoi(argv[3]) > 0 ? std::atoi(argv[3])
                                                                                       : platform::defaultQueueCount());
    std::vector<int> clientCounts;
    for (const char* p = argc > 4 ? argv[4] : "1,4,8"; *p;) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p || n < 1 || n > 64) {
            std::fprintf(stderr, "connection_rate_bench: bad client counts: %s\n", argv[4]);
            return 1;
        }
        clientCounts.push_back(static_cast<int>(n));
        p = *end == ',' ? end + 1 : end;
    }
    const bool withFlood = !(argc > 5 && std::strcmp(argv[5], "--no-flood") == 0);
    if (auto why = NetnsPair::unavailableReason()) {
        std::fprintf(stderr, "connection_rate_bench: %s\n", why->c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    oslog::forceStderr(true);
    NetnsPair pair("bench");
    if (!pair.ok()) {
        std::fprintf(stderr, "connection_rate_bench: %s\n", pair.error().c_str());
        return 1;
    }
    pair.addPeerAddress(kServer);
    pair.addPeerAddress(kBlocked);
    Server server(kServer, pair.peer()), blockedServer(kBlocked, pair.peer());
    if (!server.ok() || !blockedServer.ok()) {
        std::fprintf(stderr, "connection_rate_bench: cannot listen on the peer side\n");
        return 1;
    }
    EnterNetns inClient(pair.client());

    platform::FrameCapture capture;
    DNSQuery queries;
    DNSCacheService cache;
    FilterPacketProvider packets(&capture, queries, cache);
    platform::FlowInterceptorOptions options;
    options.firewall = {"TW_BENCH_OUT", 4749, platform::kExtensionSocketMark, platform::kRejectFlowMark, true, queues};
    platform::FlowInterceptor interceptor(options);
    interceptor.setBeforeDecide([&] { capture.drain(); });
    NoGeoLookup geo;
    LogOnlyNotifier notifier;
    FilterRulesBatch batch;
    for (const char* host : {"ads.example.com", "banners.example.net", "tracker.example.com", "metrics.example.net"})
        batch.filterList.emplace_back(host, ThreatType::Advertising);
    batch.filterWild.emplace_back(".adnetwork.test", ThreatType::Advertising);
    batch.filterCard.emplace_back("ad?.example.org", ThreatType::Advertising);
    auto withDenied = benchSettings(true), withoutProcesses = benchSettings(false);
    FilterEngine plainEngine(geo, notifier, [withoutProcesses] { return withoutProcesses; });
    FilterEngine bpfEngine(geo, notifier, [withDenied] { return withDenied; });
    FilterEngine diagEngine(geo, notifier, [withDenied] { return withDenied; });
    for (auto* e : {&plainEngine, &bpfEngine, &diagEngine}) e->filterRules().addRules(batch);
    std::string whyNoBpf;
    std::shared_ptr<const platform::FlowOwnerMap> owners = platform::FlowOwnerMap::open(&whyNoBpf);
    if (owners) bpfEngine.processes().setFlowOwners(owners);
    TimedEngine timedPlain(plainEngine), timedBpf(bpfEngine), timedDiag(diagEngine);
    FilterProviderServices services;
    FilterDataProvider plainProvider(interceptor, timedPlain, services, cache);
    FilterDataProvider bpfProvider(interceptor, timedBpf, services, cache);
    FilterDataProvider diagProvider(interceptor, timedDiag, services, cache);
    // The name cache as DNS learning leaves it: the server's name among a thousand others.
    auto fillNames = [&] {
        for (int i = 0; i < 1000; ++i) cache.store("h" + std::to_string(i), {"198.51.100." + std::to_string(i % 250)});
        cache.store("server.example", {kServer});
    };

    struct Mode {
        const char* name;
        FilterDataProvider* provider;
        TimedEngine* timed;
    };
    AllowAll allowAll;
    FilterDataProvider bare(interceptor, allowAll, services, cache);
    BareQueues bareQueues(options.firewall);
    std::vector<Mode> modes{{"none", nullptr, nullptr},
                            {"queue only", nullptr, nullptr},
                            {"allow at once", &bare, nullptr},
                            {"empty lists", &plainProvider, &timedPlain},
                            {"deny list, BPF", &bpfProvider, &timedBpf},
                            {"deny list, diag", &diagProvider, &timedDiag}};
    if (!owners) modes.erase(modes.begin() + 4);
    std::map<std::pair<int, std::string>, Totals> totals;

    std::printf("queues: %u; process lookup by BPF: %s\n", static_cast<unsigned>(queues),
                owners ? "yes" : ("no (" + whyNoBpf + ")").c_str());
    std::printf("machine before: %s\n", machineLoad().c_str());
    runClients(2, 0.3); // warm up
    for (int r = 0; r < rounds; ++r) {
        for (int clients : clientCounts) {
            for (const auto& mode : modes) {
                RunResult result;
                if (std::strcmp(mode.name, "queue only") == 0) {
                    if (!bareQueues.start(FilterDataProvider::filterSettings())) {
                        std::fprintf(stderr, "connection_rate_bench: cannot read the queues\n");
                        return 1;
                    }
                    result = runClients(clients, seconds);
                    bareQueues.stop();
                } else if (!mode.provider) {
                    result = runClients(clients, seconds);
                } else {
                    fillNames();
                    packets.startFilter(nullptr);
                    mode.provider->startFilter(nullptr);
                    result = runClients(clients, seconds);
                    mode.provider->stopFilter(nullptr);
                    packets.stopFilter(nullptr);
                }
                totals[{clients, mode.name}].add(result);
            }
        }
        std::fprintf(stderr, "round %d of %d done (%s)\n", r + 1, rounds, machineLoad().c_str());
    }
    std::printf("machine after:  %s\n\n", machineLoad().c_str());

    std::printf("%-8s %-16s %12s %8s %9s %9s %9s %7s\n", "clients", "mode", "conn/s", "ratio", "p50 us", "p99 us",
                "+p50 us", "failed");
    for (int clients : clientCounts) {
        const Totals& none = totals[{clients, "none"}];
        for (const auto& mode : modes) {
            const Totals& t = totals[{clients, mode.name}];
            std::printf("%-8d %-16s %12.0f %8.2f %9.1f %9.1f %9.1f %7ld\n", clients, mode.name, t.meanRate(),
                        t.meanRate() / none.meanRate(), t.latency.percentile(0.5), t.latency.percentile(0.99),
                        t.latency.percentile(0.5) - none.latency.percentile(0.5), t.failed);
        }
    }
    std::printf("\nprocess lookup per flow, inside the daemon's path:\n");
    for (const auto& mode : modes) {
        if (!mode.timed || mode.timed->times.total() == 0) continue;
        std::printf("  %-16s p50 %.1f us, p99 %.1f us (%llu lookups, %ld without a name)\n", mode.name,
                    mode.timed->times.percentile(0.5), mode.timed->times.percentile(0.99),
                    static_cast<unsigned long long>(mode.timed->times.total()), mode.timed->unnamed.load());
    }
    if (owners) {
        std::printf("  BPF records found: %llu, fallbacks: %llu\n",
                    static_cast<unsigned long long>(bpfEngine.processes().tokens().flowOwnerHits()),
                    static_cast<unsigned long long>(bpfEngine.processes().tokens().fallbacks()));
    }

    if (!withFlood) return 0;
    // The flood, through the engine with the deny-listed address, on every queue.
    fillNames();
    packets.startFilter(nullptr);
    plainProvider.startFilter(nullptr);
    const long blockedBefore = blockedServer.accepted();
    const auto start = Clock::now();
    auto f = flood(100000);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    auto counters = interceptor.counters();
    plainProvider.stopFilter(nullptr);
    packets.stopFilter(nullptr);
    std::printf("\nflood of 100000 attempts at a deny-listed address over %u queues, %.1f s:\n",
                static_cast<unsigned>(queues), took);
    std::printf("  connected %ld, refused %ld, unfinished %ld; accepted by the blocked server %ld\n", f[0], f[1], f[2],
                blockedServer.accepted() - blockedBefore);
    std::printf("  allowed connections made meanwhile: %ld (%.0f/s)\n", f[3], static_cast<double>(f[3]) / took);
    std::printf("  flows per queue:");
    for (auto n : counters.flowsPerQueue) std::printf(" %llu", static_cast<unsigned long long>(n));
    std::printf("\n");
    return 0;
}
