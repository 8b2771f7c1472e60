#pragma once

// Flow interception on netfilter queues: the SYN of each new outbound TCP connection is held in the kernel
// and handed to a handler, which answers allow, drop or pause. A paused flow is answered later, from any
// thread, with resumeFlow. Every held packet gets exactly one verdict: the first answer wins, later ones
// are ignored. A watchdog allows any flow left paused longer than the pause limit, so a lost answer never
// hangs a connection. Drop re-injects the SYN with the reject mark, which a rule of our chain answers with
// a TCP reset: the program is refused at once.
//
// The flows are spread over several queues (by the CPU that sent them), each read by a thread of its own
// with its own netlink socket, so that connections made on different processors are decided side by side.
// Each thread runs on the processors whose SYNs its queue gets: the program that connects waits for the
// verdict and hands its processor straight over, rather than another processor being woken for it. The
// handler is called from several threads at once.

#include "platform/netext/FilterFlow.h"
#include "platform/netext/FirewallRules.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct mnl_socket;
struct nlmsghdr;

namespace tw::platform {

/// The most queues (and queue threads) the interceptor uses by default.
inline constexpr unsigned kMaxDefaultQueues = 8;

/// How many queues suit this process: the processors it may run on, at most kMaxDefaultQueues.
std::uint16_t defaultQueueCount();

struct FlowInterceptorOptions {
    /// `firewall.queueNumber` is the first queue; `firewall.queueCount` queues are read from there.
    FirewallConfig firewall;
    /// How many SYNs the kernel holds for us at once on each queue; past that new SYNs are dropped (and
    /// retried by their programs), never let through.
    std::uint32_t queueMaxLength = 8192;
    std::chrono::milliseconds pauseLimit{2000};
    /// Receive buffer of each queue socket; large enough for a full queue of notifications.
    int receiveBufferBytes = 16 << 20;
};

/// Reads a queued IP packet (IPv4 or IPv6, TCP) into the endpoints of a flow. False when the packet is not
/// TCP over IP or is cut short; the flow is then left without endpoints.
bool parseQueuedPacket(std::span<const std::uint8_t> packet, FilterSocketFlow& flow);

class FlowInterceptor {
public:
    using FlowHandler = std::function<FilterVerdict(const FilterSocketFlow&)>;

    struct Counters {
        std::uint64_t flows = 0;
        std::uint64_t allowed = 0;
        std::uint64_t dropped = 0;
        std::uint64_t expired = 0;
        /// Flows handed over by each queue, in queue order.
        std::vector<std::uint64_t> flowsPerQueue;
    };

    explicit FlowInterceptor(FlowInterceptorOptions options = {});
    ~FlowInterceptor();
    FlowInterceptor(const FlowInterceptor&) = delete;
    FlowInterceptor& operator=(const FlowInterceptor&) = delete;

    /// Runs on the queue's thread just before each flow is handed to the handler (the frame capture's drain,
    /// so that DNS answers that arrived before the SYN are known when it is decided). Called from several
    /// threads at once.
    void setBeforeDecide(std::function<void()> hook);

    /// Binds the queues, then installs the firewall rules of `settings`. Nothing on success, else the
    /// reason; on failure nothing of ours is left behind.
    std::optional<std::string> start(const FilterSettings& settings, FlowHandler handler);

    /// Removes the rules, allows every flow still held and closes the queues. Safe to call twice.
    void stop();

    /// Gives the verdict (allow or drop) of a paused flow. False when the flow had already been answered.
    bool resumeFlow(const FilterSocketFlow& flow, FilterVerdict verdict);

    bool isRunning() const { return m_running.load(); }
    Counters counters() const;
    const FirewallRules& firewall() const { return m_firewall; }
    /// How many queues are read.
    std::uint16_t queueCount() const { return m_options.firewall.queueCount; }

private:
    struct Held {
        std::chrono::steady_clock::time_point since;
        /// Where the flow goes, for the log should it wait too long (its text is written only then).
        std::optional<HostEndpoint> remote;
    };
    /// One netlink queue: its socket, the thread that reads it and the flows it holds.
    struct Queue {
        std::uint16_t index = 0;
        std::uint16_t number = 0;
        /// Held shared while a verdict is sent, exclusively while the socket is opened or closed.
        std::shared_mutex socketMutex;
        mnl_socket* socket = nullptr;
        unsigned portId = 0;
        std::thread thread;
        std::mutex heldMutex;
        std::unordered_map<std::uint32_t, Held> held;
        std::atomic<std::uint64_t> flows{0}, allowed{0}, dropped{0}, expired{0};
        /// Set (under m_readersMutex) when the thread has left its loop.
        bool readerDone = false;
    };
    struct Delivery {
        FlowInterceptor* self;
        Queue* queue;
    };

    std::optional<std::string> bindQueue(Queue& q);
    void closeQueues();
    void stopThreads();
    /// Ends the wait of the queue's thread for its next message.
    void wakeReader(Queue& q);
    void queueLoop(Queue& q);
    void watchdogLoop();
    void handlePacket(Queue& q, std::uint32_t id, std::uint32_t mark, std::span<const std::uint8_t> payload);
    bool answerOnce(Queue& q, std::uint32_t id, FilterVerdict verdict);
    void sendVerdict(Queue& q, std::uint32_t id, FilterVerdict verdict);
    static int onMessage(const ::nlmsghdr* nlh, void* delivery);

    FlowInterceptorOptions m_options;
    FirewallRules m_firewall;
    FlowHandler m_handler;
    std::function<void()> m_beforeDecide;

    std::vector<std::unique_ptr<Queue>> m_queues;
    /// Between a successful start and the stop (under m_lifecycleMutex).
    bool m_started = false;
    std::atomic<bool> m_running{false};
    std::mutex m_readersMutex;
    std::condition_variable m_readerDone;
    std::thread m_watchdogThread;
    std::mutex m_watchdogMutex;
    std::condition_variable m_watchdogWake;
    bool m_watchdogStop = false;

    std::mutex m_lifecycleMutex;
};

} // namespace tw::platform
