#pragma once

// Raw frame capture for DNS learning: one packet socket over every interface, with a kernel filter that
// passes only UDP to or from port 53, so that nothing else is ever copied to us. Frames of Ethernet-type
// interfaces and of loopback are handed over with the interface's type; loopback frames are taken once
// (on their way in), not twice.
//
// Frames are read by a capture thread and by drain(), which the flow filter calls before it decides a
// connection: frames already captured are then always processed first, so a DNS answer that reached the
// machine before the connection's SYN is known when the connection is decided. Frames are handed to the
// handler one at a time, in the order they were captured.
//
// The kernel writes the frames into a ring shared with us (a packet socket's receive ring), slot after
// slot, and marks each one ours when it is complete. Whether a frame waits is therefore one read of the
// next slot's mark: a drain with nothing to do costs no system call and takes no lock, which matters
// because every connection's decision asks. Several deciding threads call drain() at once; the frames
// that wait are handed over under one short lock by whichever comes first, and the next slot is moved
// on only after its frame was handled, so a caller that finds the next slot empty knows that every
// earlier frame has been handled.
//
// The kernel takes slots in order but fills them outside its lock, so processors that capture at once may
// finish out of order: the next slot may still be being written while a later one is complete. That later
// frame may be the answer a program has just acted on, so drain() also looks a few slots ahead (as many as
// processors could be writing at once) and, finding a complete frame there, waits for the one in between.

#include "platform/netext/InterfaceTypes.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace tw::platform {

struct FrameCaptureOptions {
    std::filesystem::path sysClassNet = "/sys/class/net";
    /// Size of the receive ring; frames longer than a ring slot (16 KiB) are cut to it.
    int receiveBufferBytes = 4 << 20;
    /// The kernel filter, in pcap filter syntax.
    std::string filter = "udp port 53";
    /// At most this many frames per drain, so a flood cannot hold a decision up for long.
    std::size_t drainLimit = 4096;
};

class FrameCapture {
public:
    using FrameHandler = std::function<void(std::span<const std::uint8_t> frame, InterfaceType type)>;

    explicit FrameCapture(FrameCaptureOptions options = {});
    ~FrameCapture();
    FrameCapture(const FrameCapture&) = delete;
    FrameCapture& operator=(const FrameCapture&) = delete;

    /// Opens the socket (in the calling thread's network namespace) and starts the capture thread.
    std::optional<std::string> start(FrameHandler handler);
    void stop();
    bool isRunning() const { return m_running.load(); }

    /// Processes every frame captured so far (up to the drain limit); returns how many were handed over by
    /// this call. When it returns, every frame that reached the socket before the call has been handled
    /// (by this call, by another drain or by the capture thread), unless a flood filled the drain limit.
    std::size_t drain();

    std::uint64_t framesHandled() const { return m_frames.load(); }

private:
    std::size_t readAvailable(std::size_t limit); // with m_readMutex held
    /// Whether the kernel has put a frame in the slot.
    bool slotReady(std::size_t index) const;
    /// Whether a complete frame waits in one of the slots after the next one, while the next is still being
    /// written.
    bool laterFrameReady(std::size_t next) const;
    /// Whether the kernel has put a frame in the next slot, or in one shortly after it (no lock, no system
    /// call).
    bool framePending() const;
    std::uint8_t* slot(std::size_t index) const { return m_ring + index * m_slotSize; }
    void closeSocket();
    void loop();

    FrameCaptureOptions m_options;
    InterfaceTypes m_types;
    FrameHandler m_handler;
    int m_fd = -1;
    int m_stopFd = -1;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    std::mutex m_readMutex;
    std::uint8_t* m_ring = nullptr;
    std::size_t m_ringBytes = 0;
    std::size_t m_slotSize = 0;
    std::size_t m_slots = 0;
    /// Slots after the next one that drain() looks at: as many as processors may be writing at once.
    std::size_t m_lookAhead = 0;
    /// The next slot to read; moved on (under m_readMutex) only after its frame was handled.
    std::atomic<std::size_t> m_next{0};
    std::atomic<std::uint64_t> m_frames{0};
};

} // namespace tw::platform
