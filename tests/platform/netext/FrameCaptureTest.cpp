// Raw frame capture inside a network namespace pair made by the test.

#include "platform/netext/FrameCapture.h"
#include "tests/support/NetnsPair.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

using namespace tw::platform;
using namespace tw::testing;

namespace {

struct Seen {
    std::vector<std::uint8_t> frame;
    InterfaceType type;
};

/// Sends one UDP datagram from an ephemeral port of `from` to address:port.
void sendUdp(const std::string& from, const std::string& to, std::uint16_t port, const std::string& payload) {
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
    dst.sin_port = htons(port);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    close(fd);
}

std::uint16_t destinationPort(const std::vector<std::uint8_t>& f) {
    std::size_t transport = 14 + (f[14] & 0x0f) * 4u;
    return static_cast<std::uint16_t>(f[transport + 2] << 8 | f[transport + 3]);
}

} // namespace

TEST(FrameCapture, OnlyDnsFramesAreCapturedTypedByInterfaceAndDrainedBeforeAnythingElse) {
    if (auto why = networkNamespaceUnavailable()) GTEST_SKIP() << *why;
    NetnsPair pair("fc");
    ASSERT_TRUE(pair.ok()) << pair.error();
    EnterNetns inClient(pair.client());
    ASSERT_TRUE(inClient.ok());

    std::mutex mutex;
    std::vector<Seen> seen;
    FrameCapture capture;
    ASSERT_FALSE(capture.start([&](std::span<const std::uint8_t> f, InterfaceType t) {
        std::lock_guard lock(mutex);
        seen.push_back({{f.begin(), f.end()}, t});
    }));

    // A local stub resolver's answer over loopback: by the time the program has read it, the frame is in
    // the capture and drain() hands it over.
    int stub = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in stubAddr{};
    stubAddr.sin_family = AF_INET;
    stubAddr.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.53", &stubAddr.sin_addr);
    ASSERT_EQ(bind(stub, reinterpret_cast<sockaddr*>(&stubAddr), sizeof stubAddr), 0);
    sendUdp("127.0.0.1", "127.0.0.53", 53, "query");
    char buf[64];
    ASSERT_GT(recv(stub, buf, sizeof buf, 0), 0);
    close(stub);
    capture.drain();
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), 1u) << "loopback frames are taken once";
        EXPECT_EQ(seen[0].type, InterfaceType::loopback);
        EXPECT_EQ(destinationPort(seen[0].frame), 53);
    }

    sendUdp(NetnsPair::kClientV4, NetnsPair::kPeerV4, 54, "not dns");
    sendUdp(NetnsPair::kClientV4, NetnsPair::kPeerV4, 53, "query over the wire");
    capture.drain();
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2u) << "port 54 never reaches us";
    EXPECT_EQ(seen[1].type, InterfaceType::wiredEthernet);
    EXPECT_EQ(destinationPort(seen[1].frame), 53);
    EXPECT_EQ(capture.framesHandled(), 2u);
}

// Processors that capture at once fill the ring's slots out of order: a frame may be complete while the one
// before it is still being written. A program that has read an answer acts on it at once, so drain() must
// hand that frame over although an earlier one is not finished yet. Senders on every processor keep the
// capture busy; a reader takes one datagram at a time from port 53 and asks at once whether its frame was
// handled.
TEST(FrameCapture, AFrameAProgramHasReadIsHandledByTheNextDrainWhileOtherProcessorsCapture) {
    if (auto why = networkNamespaceUnavailable()) GTEST_SKIP() << *why;
    NetnsPair pair("fo");
    ASSERT_TRUE(pair.ok()) << pair.error();
    EnterNetns inClient(pair.client());
    ASSERT_TRUE(inClient.ok());

    std::mutex mutex;
    std::unordered_set<std::uint64_t> handled;
    // A ring far larger than the senders can fill while the capture thread waits for a processor, so that
    // no frame is dropped (a dropped frame is no fault of the reader).
    FrameCaptureOptions options;
    options.receiveBufferBytes = 64 << 20;
    FrameCapture capture(options);
    ASSERT_FALSE(capture.start([&](std::span<const std::uint8_t> f, InterfaceType) {
        std::uint64_t tag = 0;
        if (f.size() >= 8) std::memcpy(&tag, f.data() + f.size() - 8, 8);
        std::lock_guard lock(mutex);
        handled.insert(tag);
    }));

    // The answers come from port 53 of 127.0.0.53 to the reader's socket.
    int reader = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in readerAddr{};
    readerAddr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &readerAddr.sin_addr);
    socklen_t length = sizeof readerAddr;
    ASSERT_EQ(bind(reader, reinterpret_cast<sockaddr*>(&readerAddr), sizeof readerAddr), 0);
    ASSERT_EQ(getsockname(reader, reinterpret_cast<sockaddr*>(&readerAddr), &length), 0);
    timeval wait{5, 0};
    setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    constexpr int kChecks = 20000;
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    const unsigned processors = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned t = 0; t < processors; ++t) {
        senders.emplace_back([&, t] {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int reuse = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_port = htons(53);
            inet_pton(AF_INET, "127.0.0.53", &from.sin_addr);
            bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
            // Bounded: the reader stops it after its checks, or it ends on its own.
            for (std::uint64_t n = 0; !stop && n < 2'000'000; ++n) {
                const std::uint64_t tag = (std::uint64_t(t + 1) << 40) | n;
                sendto(fd, &tag, sizeof tag, 0, reinterpret_cast<sockaddr*>(&readerAddr), sizeof readerAddr);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            close(fd);
        });
    }
    int missed = 0, checked = 0;
    std::uint64_t firstMissed = 0;
    for (; checked < kChecks; ++checked) {
        std::uint64_t tag = 0;
        if (recv(reader, &tag, sizeof tag, 0) != sizeof tag) break;
        capture.drain();
        std::lock_guard lock(mutex);
        if (!handled.count(tag) && missed++ == 0) firstMissed = tag;
    }
    stop = true;
    for (auto& s : senders)
        s.join();
    close(reader);
    EXPECT_EQ(checked, kChecks) << "the senders' datagrams stopped coming";
    EXPECT_EQ(missed, 0) << "frames a program had read but drain() did not hand over, first " << (firstMissed >> 40)
                         << ":" << (firstMissed & 0xFFFFFFFFFF);
}
