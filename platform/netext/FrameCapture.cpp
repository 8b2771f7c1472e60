#include "platform/netext/FrameCapture.h"

#include "platform/oslog/OSLog.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tw::platform {

namespace {

/// Compiles the filter for Ethernet framing (loopback frames on Linux carry an Ethernet header too).
std::optional<std::string> attachFilter(int fd, const std::string& expression) {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 0xffff);
    if (!dead) return std::string("cannot prepare the frame filter");
    bpf_program program{};
    if (pcap_compile(dead, &program, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
        std::string why = std::string("bad frame filter: ") + pcap_geterr(dead);
        pcap_close(dead);
        return why;
    }
    sock_fprog kernelProgram{};
    kernelProgram.len = static_cast<unsigned short>(program.bf_len);
    kernelProgram.filter = reinterpret_cast<sock_filter*>(program.bf_insns);
    int rc = setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &kernelProgram, sizeof kernelProgram);
    int err = errno;
    pcap_freecode(&program);
    pcap_close(dead);
    if (rc != 0) return std::string("cannot attach the frame filter: ") + strerror(err);
    return std::nullopt;
}

} // namespace

namespace {

constexpr std::size_t kSlotSize = 16 << 10;  // a DNS message over UDP with EDNS (4 KiB) and more fits
constexpr std::size_t kBlockSize = 64 << 10; // four slots per block of the ring

} // namespace

FrameCapture::FrameCapture(FrameCaptureOptions options)
    : m_options(std::move(options)), m_types(m_options.sysClassNet) {}

FrameCapture::~FrameCapture() {
    stop();
}

std::optional<std::string> FrameCapture::start(FrameHandler handler) {
    if (m_running) return std::string("the frame capture is already running");
    // Protocol 0 receives nothing until the filter is attached and the socket bound to every protocol, so
    // no unfiltered frame is ever queued to us.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("cannot open a packet socket: ") + strerror(errno);
    if (auto e = attachFilter(fd, m_options.filter)) {
        close(fd);
        return e;
    }
    int version = TPACKET_V2;
    tpacket_req ring{};
    ring.tp_block_size = kBlockSize;
    ring.tp_block_nr = static_cast<unsigned>(
        std::max<std::size_t>(1, static_cast<std::size_t>(std::max(m_options.receiveBufferBytes, 0)) / kBlockSize));
    ring.tp_frame_size = kSlotSize;
    ring.tp_frame_nr = ring.tp_block_nr * (kBlockSize / kSlotSize);
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0 ||
        setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &ring, sizeof ring) != 0) {
        std::string why = std::string("cannot make the receive ring: ") + strerror(errno);
        close(fd);
        return why;
    }
    const std::size_t ringBytes = static_cast<std::size_t>(ring.tp_block_size) * ring.tp_block_nr;
    void* mapped = mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        std::string why = std::string("cannot map the receive ring: ") + strerror(errno);
        close(fd);
        return why;
    }
    m_ring = static_cast<std::uint8_t*>(mapped);
    m_ringBytes = ringBytes;
    m_slotSize = kSlotSize;
    m_slots = ring.tp_frame_nr;
    // The slots between the next one and the first complete one after it are all being written, at most one
    // by each processor.
    m_lookAhead = std::min<std::size_t>(m_slots - 1, std::max(1u, std::thread::hardware_concurrency()));
    m_next = 0;
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::string why = std::string("cannot bind the packet socket: ") + strerror(errno);
        m_fd = fd;
        closeSocket();
        return why;
    }
    m_fd = fd;
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    m_handler = std::move(handler);
    m_running = true;
    m_thread = std::thread([this] { loop(); });
    return std::nullopt;
}

void FrameCapture::closeSocket() {
    if (m_ring) munmap(m_ring, m_ringBytes);
    m_ring = nullptr;
    m_ringBytes = m_slots = 0;
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

void FrameCapture::stop() {
    if (!m_running && !m_thread.joinable()) return;
    m_running = false;
    std::uint64_t one = 1;
    [[maybe_unused]] auto w = write(m_stopFd, &one, sizeof one);
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard lock(m_readMutex);
    closeSocket();
    close(m_stopFd);
    m_stopFd = -1;
}

bool FrameCapture::slotReady(std::size_t index) const {
    const auto* header = reinterpret_cast<const tpacket2_hdr*>(slot(index));
    return (__atomic_load_n(&header->tp_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) != 0;
}

bool FrameCapture::laterFrameReady(std::size_t next) const {
    // Slots the reader has not reached are either free or taken by the kernel, and the kernel takes them in
    // order: a complete one after `next` means `next` is taken and its frame on its way.
    for (std::size_t k = 1; k <= m_lookAhead; ++k) {
        if (slotReady((next + k) % m_slots)) return true;
    }
    return false;
}

bool FrameCapture::framePending() const {
    // m_ring and m_slots change only while no decider runs (start and stop of the filter).
    if (!m_ring) return false;
    const std::size_t next = m_next.load(std::memory_order_acquire);
    return slotReady(next) || laterFrameReady(next);
}

std::size_t FrameCapture::drain() {
    if (!framePending()) return 0;
    std::lock_guard lock(m_readMutex);
    if (!m_ring) return 0;
    std::size_t handled = readAvailable(m_options.drainLimit);
    // A frame still being written ahead of complete ones: the kernel finishes it within microseconds, unless
    // its processor was held up. Wait for it, boundedly: the flow is decided without it after that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (handled < m_options.drainLimit && laterFrameReady(m_next.load(std::memory_order_relaxed)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
        handled += readAvailable(m_options.drainLimit - handled);
    }
    return handled;
}

std::size_t FrameCapture::readAvailable(std::size_t limit) {
    std::size_t handled = 0;
    while (handled < limit) {
        const std::size_t index = m_next.load(std::memory_order_relaxed);
        auto* header = reinterpret_cast<tpacket2_hdr*>(slot(index));
        if ((__atomic_load_n(&header->tp_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) break;
        const auto* from = reinterpret_cast<const sockaddr_ll*>(slot(index) + TPACKET_ALIGN(sizeof(tpacket2_hdr)));
        // Loopback shows every frame twice, leaving and arriving; keep the arrival.
        const bool duplicate = from->sll_hatype == ARPHRD_LOOPBACK && from->sll_pkttype == PACKET_OUTGOING;
        const InterfaceType type =
            duplicate ? InterfaceType::other : m_types.typeOfIndex(from->sll_ifindex, from->sll_hatype);
        const bool fits = header->tp_mac + header->tp_snaplen <= m_slotSize;
        if (type != InterfaceType::other && fits) {
            ++handled;
            m_frames++;
            if (m_handler) m_handler({slot(index) + header->tp_mac, header->tp_snaplen}, type);
        }
        // The next slot first, then the slot back to the kernel: whoever sees the next slot empty knows
        // that this frame has been handled.
        m_next.store((index + 1) % m_slots, std::memory_order_release);
        __atomic_store_n(&header->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    }
    return handled;
}

void FrameCapture::loop() {
    while (m_running) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            oslog::defaultLog().error("Agent: Frame capture stopped: %{public}@", strerror(errno));
            break;
        }
        if (fds[1].revents) break;
        if (fds[0].revents & POLLIN) {
            std::lock_guard lock(m_readMutex);
            readAvailable(m_options.drainLimit);
        }
    }
}

} // namespace tw::platform
