#include "platform/netext/FrameCapture.h"

#include "platform/oslog/OSLog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/eventfd.h>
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

FrameCapture::FrameCapture(FrameCaptureOptions options)
    : m_options(std::move(options)), m_types(m_options.sysClassNet), m_buffer(0x10000 + 64) {}

FrameCapture::~FrameCapture() { stop(); }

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
    int size = m_options.receiveBufferBytes;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::string why = std::string("cannot bind the packet socket: ") + strerror(errno);
        close(fd);
        return why;
    }
    m_fd = fd;
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    m_handler = std::move(handler);
    m_running = true;
    m_thread = std::thread([this] { loop(); });
    return std::nullopt;
}

void FrameCapture::stop() {
    if (!m_running && !m_thread.joinable()) return;
    m_running = false;
    std::uint64_t one = 1;
    [[maybe_unused]] auto w = write(m_stopFd, &one, sizeof one);
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard lock(m_readMutex);
    close(m_fd);
    close(m_stopFd);
    m_fd = m_stopFd = -1;
}

std::size_t FrameCapture::drain() {
    // Any pass numbered after this began after our caller's SYN was queued, so after every frame that
    // reached the socket before it.
    const std::uint64_t arrived = m_passesBegun.load();
    std::lock_guard lock(m_readMutex);
    if (m_fd < 0 || m_emptiedByPass > arrived) return 0;
    return readPass();
}

std::size_t FrameCapture::readPass() {
    const std::uint64_t pass = ++m_passesBegun;
    m_lastReadEmptied = false;
    std::size_t handled = readAvailable(m_options.drainLimit);
    if (m_lastReadEmptied) m_emptiedByPass = pass;
    return handled;
}

std::size_t FrameCapture::readAvailable(std::size_t limit) {
    std::size_t handled = 0;
    while (handled < limit) {
        sockaddr_ll from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(m_fd, m_buffer.data(), m_buffer.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR) continue;
            m_lastReadEmptied = errno == EAGAIN || errno == EWOULDBLOCK;
            break;
        }
        // Loopback shows every frame twice, leaving and arriving; keep the arrival.
        if (from.sll_hatype == ARPHRD_LOOPBACK && from.sll_pkttype == PACKET_OUTGOING) continue;
        InterfaceType type = m_types.typeOfIndex(from.sll_ifindex, from.sll_hatype);
        if (type == InterfaceType::other) continue;
        ++handled;
        m_frames++;
        if (m_handler) m_handler({m_buffer.data(), static_cast<std::size_t>(n)}, type);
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
            readPass();
        }
    }
}

} // namespace tw::platform
