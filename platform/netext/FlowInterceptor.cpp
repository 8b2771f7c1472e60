#include "platform/netext/FlowInterceptor.h"

#include "platform/oslog/OSLog.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace tw::platform {

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::string addressText(int family, const std::uint8_t* bytes) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
        // inet_ntop writes a dotted quad through sprintf, which costs as much as deciding the flow.
        char* p = buf;
        for (int i = 0; i < 4; ++i) {
            if (i > 0) *p++ = '.';
            p = std::to_chars(p, buf + sizeof buf, bytes[i]).ptr;
        }
        return std::string(buf, p);
    }
    inet_ntop(family, bytes, buf, sizeof buf);
    return buf;
}

} // namespace

bool parseQueuedPacket(std::span<const std::uint8_t> p, FilterSocketFlow& flow) {
    if (p.empty()) return false;
    int version = p[0] >> 4;
    std::size_t transport = 0;
    int family = AF_INET;
    const std::uint8_t *src = nullptr, *dst = nullptr;
    if (version == 4) {
        if (p.size() < 20) return false;
        std::size_t ihl = (p[0] & 0x0f) * 4u;
        if (ihl < 20 || p[9] != IPPROTO_TCP) return false;
        if ((be16(&p[6]) & 0x1fff) != 0) return false; // a later fragment carries no TCP header
        transport = ihl;
        src = &p[12];
        dst = &p[16];
    } else if (version == 6) {
        if (p.size() < 40) return false;
        family = AF_INET6;
        src = &p[8];
        dst = &p[24];
        // Walk the extension headers a local socket may put before TCP.
        std::uint8_t next = p[6];
        transport = 40;
        for (int hops = 0; next != IPPROTO_TCP; ++hops) {
            if (hops > 8) return false;
            if (next != IPPROTO_HOPOPTS && next != IPPROTO_ROUTING && next != IPPROTO_DSTOPTS) return false;
            if (transport + 8 > p.size()) return false;
            next = p[transport];
            transport += (p[transport + 1] + 1u) * 8u;
        }
    } else {
        return false;
    }
    if (transport + 4 > p.size()) return false;
    flow.isIPv6 = family == AF_INET6;
    flow.socketProtocol = IPPROTO_TCP;
    flow.localEndpoint = HostEndpoint{addressText(family, src), std::to_string(be16(&p[transport]))};
    flow.remoteEndpoint = HostEndpoint{addressText(family, dst), std::to_string(be16(&p[transport + 2]))};
    return true;
}

namespace {

/// The processors among `allowed` whose SYNs the kernel puts on queue `index` of `count` (it picks the queue
/// by the sending CPU's number modulo the count).
cpu_set_t processorsOfQueue(std::uint16_t index, std::uint16_t count, const cpu_set_t& allowed) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed) && cpu % count == index) CPU_SET(cpu, &set);
    }
    return set;
}

} // namespace

std::uint16_t defaultQueueCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return static_cast<std::uint16_t>(std::clamp<int>(cpus, 1, kMaxDefaultQueues));
}

FlowInterceptor::FlowInterceptor(FlowInterceptorOptions options)
    : m_options(std::move(options)), m_firewall(m_options.firewall) {
    // Made once: verdicts may arrive from any thread at any time, so the queues never move.
    for (std::uint16_t i = 0; i < m_options.firewall.queueCount; ++i) {
        auto q = std::make_unique<Queue>();
        q->index = i;
        q->number = static_cast<std::uint16_t>(m_options.firewall.queueNumber + i);
        m_queues.push_back(std::move(q));
    }
}

FlowInterceptor::~FlowInterceptor() { stop(); }

void FlowInterceptor::setBeforeDecide(std::function<void()> hook) { m_beforeDecide = std::move(hook); }

FlowInterceptor::Counters FlowInterceptor::counters() const {
    Counters c;
    for (const auto& q : m_queues) {
        c.flows += q->flows;
        c.allowed += q->allowed;
        c.dropped += q->dropped;
        c.expired += q->expired;
        c.flowsPerQueue.push_back(q->flows);
    }
    return c;
}

std::optional<std::string> FlowInterceptor::bindQueue(Queue& q) {
    std::unique_lock socketLock(q.socketMutex);
    q.socket = mnl_socket_open(NETLINK_NETFILTER);
    if (!q.socket) return std::string("cannot open the netfilter socket: ") + strerror(errno);
    if (mnl_socket_bind(q.socket, 0, MNL_SOCKET_AUTOPID) < 0) {
        return std::string("cannot bind the netfilter socket: ") + strerror(errno);
    }
    q.portId = mnl_socket_get_portid(q.socket);
    int fd = mnl_socket_get_fd(q.socket);
    int size = m_options.receiveBufferBytes;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    auto request = [&](auto&& fill) -> std::optional<std::string> {
        std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
        nlmsghdr* nlh = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, q.number);
        nlh->nlmsg_flags |= NLM_F_ACK;
        fill(nlh);
        if (mnl_socket_sendto(q.socket, nlh, nlh->nlmsg_len) < 0) return std::string(strerror(errno));
        int n = static_cast<int>(mnl_socket_recvfrom(q.socket, buf.data(), buf.size()));
        if (n < 0) return std::string(strerror(errno));
        if (mnl_cb_run(buf.data(), n, 0, q.portId, nullptr, nullptr) < 0) return std::string(strerror(errno));
        return std::nullopt;
    };
    auto fail = [&](const char* what, const std::string& why) {
        return std::string(what) + " queue " + std::to_string(q.number) + ": " + why;
    };
    if (auto e = request([](nlmsghdr* n) { nfq_nlmsg_cfg_put_cmd(n, AF_INET, NFQNL_CFG_CMD_BIND); })) {
        return fail("cannot bind", *e);
    }
    auto e = request([&](nlmsghdr* n) {
        // Headers only: addresses and ports are all a decision needs.
        nfq_nlmsg_cfg_put_params(n, NFQNL_COPY_PACKET, 128);
        nfq_nlmsg_cfg_put_qmaxlen(n, m_options.queueMaxLength);
        // No NFQA_CFG_F_FAIL_OPEN: a full queue drops new SYNs instead of letting them pass.
        mnl_attr_put_u32(n, NFQA_CFG_FLAGS, htonl(0));
        mnl_attr_put_u32(n, NFQA_CFG_MASK, htonl(NFQA_CFG_F_FAIL_OPEN));
    });
    if (e) return fail("cannot configure", *e);
    return std::nullopt;
}

void FlowInterceptor::closeQueues() {
    for (auto& q : m_queues) {
        std::unique_lock socketLock(q->socketMutex);
        if (q->socket) mnl_socket_close(q->socket);
        q->socket = nullptr;
    }
}

void FlowInterceptor::wakeReader(Queue& q) {
    // A message from the socket to itself ends the thread's read. Sending to a netlink port needs the
    // same right as binding a queue, which we had.
    std::shared_lock socketLock(q.socketMutex);
    if (!q.socket) return;
    nlmsghdr wake{};
    wake.nlmsg_len = NLMSG_HDRLEN;
    wake.nlmsg_type = NLMSG_NOOP;
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    self.nl_pid = q.portId;
    sendto(mnl_socket_get_fd(q.socket), &wake, wake.nlmsg_len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&self),
           sizeof self);
}

void FlowInterceptor::stopThreads() {
    m_running = false;
    for (auto& q : m_queues) {
        if (!q->thread.joinable()) continue;
        // Woken again until it is gone: a wake that finds the socket's buffer full is lost, but then the
        // thread is busy reading and sees the stop before it sleeps again, or a later wake finds it.
        std::unique_lock lock(m_readersMutex);
        while (!q->readerDone) {
            lock.unlock();
            wakeReader(*q);
            lock.lock();
            m_readerDone.wait_for(lock, std::chrono::milliseconds(20), [&] { return q->readerDone; });
        }
        lock.unlock();
        q->thread.join();
    }
    {
        std::lock_guard lock(m_watchdogMutex);
        m_watchdogStop = true;
    }
    m_watchdogWake.notify_all();
    if (m_watchdogThread.joinable()) m_watchdogThread.join();
}

std::optional<std::string> FlowInterceptor::start(const FilterSettings& settings, FlowHandler handler) {
    std::lock_guard lifecycle(m_lifecycleMutex);
    if (m_running) return std::string("the filter is already running");
    std::string why;
    for (auto f : {IpFamily::v4, IpFamily::v6}) {
        if (!m_firewall.restoreScript(settings, f, &why)) return why;
    }
    m_handler = std::move(handler);
    for (auto& q : m_queues) {
        {
            std::lock_guard lock(q->heldMutex);
            q->held.clear();
        }
        if (auto e = bindQueue(*q)) {
            closeQueues();
            return e;
        }
    }
    m_started = true;
    m_watchdogStop = false;
    m_running = true;
    for (auto& q : m_queues) {
        q->readerDone = false;
        q->thread = std::thread([this, queue = q.get()] {
            queueLoop(*queue);
            std::lock_guard lock(m_readersMutex);
            queue->readerDone = true;
            m_readerDone.notify_all();
        });
    }
    m_watchdogThread = std::thread([this] { watchdogLoop(); });
    if (auto e = m_firewall.install(settings)) {
        stopThreads();
        closeQueues();
        m_started = false;
        return e;
    }
    return std::nullopt;
}

void FlowInterceptor::stop() {
    std::lock_guard lifecycle(m_lifecycleMutex);
    if (!m_started) return;
    // Rules first, so that no new SYN is queued; then everything still held is let go.
    m_firewall.remove();
    stopThreads();
    for (auto& q : m_queues) {
        std::unordered_map<std::uint32_t, Held> left;
        {
            std::lock_guard lock(q->heldMutex);
            left.swap(q->held);
        }
        for (const auto& [id, held] : left) {
            sendVerdict(*q, id, FilterVerdict::allow);
            q->allowed++;
        }
    }
    closeQueues();
    m_started = false;
}

bool FlowInterceptor::resumeFlow(const FilterSocketFlow& flow, FilterVerdict verdict) {
    if (verdict == FilterVerdict::pause) return false;
    if (flow.queue >= m_queues.size()) return false;
    return answerOnce(*m_queues[flow.queue], flow.identifier, verdict);
}

bool FlowInterceptor::answerOnce(Queue& q, std::uint32_t id, FilterVerdict verdict) {
    {
        std::lock_guard lock(q.heldMutex);
        if (q.held.erase(id) == 0) return false;
    }
    (verdict == FilterVerdict::drop ? q.dropped : q.allowed)++;
    sendVerdict(q, id, verdict);
    return true;
}

void FlowInterceptor::sendVerdict(Queue& q, std::uint32_t id, FilterVerdict verdict) {
    std::shared_lock socketLock(q.socketMutex);
    if (!q.socket) return;
    char buf[256];
    nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_VERDICT, q.number);
    if (verdict == FilterVerdict::drop && m_options.firewall.rejectMark) {
        // Back through the chain, where the reject rule answers it with a reset.
        nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), NF_REPEAT);
        nfq_nlmsg_verdict_put_mark(nlh, m_options.firewall.rejectMark);
    } else {
        nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), verdict == FilterVerdict::drop ? NF_DROP : NF_ACCEPT);
    }
    if (mnl_socket_sendto(q.socket, nlh, nlh->nlmsg_len) < 0) {
        oslog::defaultLog().error("Agent: Failed to send the verdict of flow %{public}@ on queue %{public}@: "
                                  "%{public}@",
                                  id, q.number, strerror(errno));
    }
}

int FlowInterceptor::onMessage(const nlmsghdr* nlh, void* data) {
    auto* delivery = static_cast<Delivery*>(data);
    nlattr* attr[NFQA_MAX + 1] = {};
    if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR]) return MNL_CB_OK;
    auto* ph = static_cast<nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
    std::uint32_t id = ntohl(ph->packet_id);
    std::uint32_t mark = attr[NFQA_MARK] ? ntohl(mnl_attr_get_u32(attr[NFQA_MARK])) : 0;
    std::span<const std::uint8_t> payload;
    if (attr[NFQA_PAYLOAD]) {
        payload = {static_cast<const std::uint8_t*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD])),
                   mnl_attr_get_payload_len(attr[NFQA_PAYLOAD])};
    }
    delivery->self->handlePacket(*delivery->queue, id, mark, payload);
    return MNL_CB_OK;
}

void FlowInterceptor::handlePacket(Queue& q, std::uint32_t id, std::uint32_t mark,
                                   std::span<const std::uint8_t> payload) {
    const auto& fw = m_options.firewall;
    if (fw.rejectMark && mark == fw.rejectMark) {
        // A refused SYN that came back (the chain changed under it): it stays refused.
        q.dropped++;
        sendVerdict(q, id, FilterVerdict::drop);
        return;
    }
    FilterSocketFlow flow;
    flow.identifier = id;
    flow.queue = q.index;
    parseQueuedPacket(payload, flow);
    {
        std::lock_guard lock(q.heldMutex);
        q.held[id] = Held{std::chrono::steady_clock::now(), flow.remoteEndpoint};
    }
    q.flows++;
    FilterVerdict verdict = FilterVerdict::allow;
    try {
        if (m_beforeDecide) m_beforeDecide();
        verdict = m_handler ? m_handler(flow) : FilterVerdict::allow;
    } catch (const std::exception& e) {
        oslog::defaultLog().error("Agent: Flow handler failed, allowing the flow: %{public}@", e.what());
        verdict = FilterVerdict::allow;
    }
    if (verdict == FilterVerdict::pause) {
        // The pause limit counts from the moment the handler gave the flow up.
        std::lock_guard lock(q.heldMutex);
        auto it = q.held.find(id);
        if (it != q.held.end()) it->second.since = std::chrono::steady_clock::now();
        return;
    }
    answerOnce(q, id, verdict);
}

void FlowInterceptor::queueLoop(Queue& q) {
    const std::string name = "tw-queue-" + std::to_string(q.index);
    pthread_setname_np(pthread_self(), name.c_str());
    // A queue gets the SYNs of its processors: its thread runs on them, so that the program that connects,
    // which waits for the verdict, hands its processor straight to the thread that gives it, instead of
    // waking another processor.
    cpu_set_t allowed;
    if (m_options.firewall.queueCount > 1 && sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const cpu_set_t own = processorsOfQueue(q.index, m_options.firewall.queueCount, allowed);
        if (CPU_COUNT(&own) > 0) pthread_setaffinity_np(pthread_self(), sizeof own, &own);
    }
    std::vector<char> buf(0xffff + (MNL_SOCKET_BUFFER_SIZE / 2));
    int fd = mnl_socket_get_fd(q.socket);
    Delivery delivery{this, &q};
    // One read per SYN, which sleeps until the next one: no poll before it and no empty read after it, so a
    // SYN costs its read and its verdict and nothing more. The stop wakes the read with a message.
    while (m_running) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {
                // The kernel could not hand us some SYNs; it dropped them, and their programs retry.
                oslog::defaultLog().error("Agent: Flow queue %{public}@ overrun, some connection attempts were "
                                          "dropped",
                                          q.number);
                continue;
            }
            oslog::defaultLog().error("Agent: Reading the flow queue %{public}@ failed: %{public}@", q.number,
                                      strerror(errno));
            return;
        }
        mnl_cb_run(buf.data(), static_cast<size_t>(n), 0, q.portId, &FlowInterceptor::onMessage, &delivery);
    }
}

void FlowInterceptor::watchdogLoop() {
    const auto limit = m_options.pauseLimit;
    const auto tick = std::max(std::chrono::milliseconds(10), limit / 8);
    std::unique_lock lock(m_watchdogMutex);
    while (!m_watchdogStop) {
        m_watchdogWake.wait_for(lock, tick);
        if (m_watchdogStop) break;
        lock.unlock();
        auto now = std::chrono::steady_clock::now();
        for (auto& q : m_queues) {
            std::vector<std::pair<std::uint32_t, std::string>> expired;
            {
                std::lock_guard held(q->heldMutex);
                for (auto it = q->held.begin(); it != q->held.end();) {
                    if (now - it->second.since > limit) {
                        const auto& remote = it->second.remote;
                        expired.emplace_back(it->first, remote ? remote->hostname + " port " + remote->port
                                                               : std::string("without endpoints"));
                        it = q->held.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            for (const auto& [id, description] : expired) {
                oslog::defaultLog().error("Agent: Flow to %{public}@ waited too long for a verdict, allowing it",
                                          description);
                q->expired++;
                q->allowed++;
                sendVerdict(*q, id, FilterVerdict::allow);
            }
        }
        lock.lock();
    }
}

} // namespace tw::platform
