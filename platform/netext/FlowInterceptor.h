#pragma once

// Flow interception on the netfilter queue: the SYN of each new outbound TCP connection is held in the
// kernel and handed to a handler, which answers allow, drop or pause. A paused flow is answered later, from
// any thread, with resumeFlow. Every held packet gets exactly one verdict: the first answer wins, later ones
// are ignored. A watchdog allows any flow left paused longer than the pause limit, so a lost answer never
// hangs a connection. Drop re-injects the SYN with the reject mark, which a rule of our chain answers with
// a TCP reset: the program is refused at once.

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
#include <span>
#include <string>
#include <thread>
#include <unordered_map>

struct mnl_socket;
struct nlmsghdr;

namespace tw::platform {

struct FlowInterceptorOptions {
    FirewallConfig firewall;
    /// How many SYNs the kernel holds for us at once; past that new SYNs are dropped (and retried by their
    /// programs), never let through.
    std::uint32_t queueMaxLength = 8192;
    std::chrono::milliseconds pauseLimit{2000};
    /// Receive buffer of the queue socket; large enough for a full queue of notifications.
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
    };

    explicit FlowInterceptor(FlowInterceptorOptions options = {});
    ~FlowInterceptor();
    FlowInterceptor(const FlowInterceptor&) = delete;
    FlowInterceptor& operator=(const FlowInterceptor&) = delete;

    /// Runs on the queue thread just before each flow is handed to the handler (the frame capture's drain,
    /// so that DNS answers that arrived before the SYN are known when it is decided).
    void setBeforeDecide(std::function<void()> hook);

    /// Binds the queue, then installs the firewall rules of `settings`. Nothing on success, else the
    /// reason; on failure nothing of ours is left behind.
    std::optional<std::string> start(const FilterSettings& settings, FlowHandler handler);

    /// Removes the rules, allows every flow still held and closes the queue. Safe to call twice.
    void stop();

    /// Gives the verdict (allow or drop) of a paused flow. False when the flow had already been answered.
    bool resumeFlow(const FilterSocketFlow& flow, FilterVerdict verdict);

    bool isRunning() const { return m_running.load(); }
    Counters counters() const;
    const FirewallRules& firewall() const { return m_firewall; }

private:
    struct Held {
        std::chrono::steady_clock::time_point since;
        std::string description;
    };

    std::optional<std::string> bindQueue();
    void closeQueue();
    void queueLoop();
    void watchdogLoop();
    void handlePacket(std::uint32_t id, std::uint32_t mark, std::span<const std::uint8_t> payload);
    bool answerOnce(std::uint32_t id, FilterVerdict verdict);
    void sendVerdict(std::uint32_t id, FilterVerdict verdict);
    static int onMessage(const ::nlmsghdr* nlh, void* self);

    FlowInterceptorOptions m_options;
    FirewallRules m_firewall;
    FlowHandler m_handler;
    std::function<void()> m_beforeDecide;

    mnl_socket* m_socket = nullptr;
    unsigned m_portId = 0;
    int m_stopFd = -1;
    std::atomic<bool> m_running{false};
    std::thread m_queueThread;
    std::thread m_watchdogThread;

    std::mutex m_heldMutex;
    std::condition_variable m_watchdogWake;
    bool m_watchdogStop = false;
    std::unordered_map<std::uint32_t, Held> m_held;

    std::atomic<std::uint64_t> m_flows{0}, m_allowed{0}, m_dropped{0}, m_expired{0};
    std::mutex m_lifecycleMutex;
};

} // namespace tw::platform
