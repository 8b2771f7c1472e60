// Raw frame capture inside a network namespace pair made by the test.

#include "platform/netext/FrameCapture.h"
#include "tests/support/NetnsPair.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
