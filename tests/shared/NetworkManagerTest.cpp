// The connectivity monitor against the real kernel, in a network namespace made by the test.

#include "shared/NetworkManager.h"

#include "platform/oslog/OSLog.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace tw;
using namespace std::chrono_literals;
using tw::testing::eventually;
using tw::testsupport::LogCapture;
namespace fs = std::filesystem;

namespace {

/// Runs `make` on a thread inside the namespace, with a private mount namespace whose /sys shows the
/// namespace's interfaces. Threads started by `make` stay in the namespace.
template <typename T>
std::unique_ptr<T> makeInside(const tw::testing::Netns& ns, std::function<std::unique_ptr<T>()> make) {
    std::unique_ptr<T> result;
    bool entered = ns.onThread([&] {
        // A sysfs mounted from inside the namespace lists its interfaces (as "ip netns exec" does).
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0) {
            ::umount2("/sys", MNT_DETACH);
            ::mount(ns.name().c_str(), "/sys", "sysfs", 0, nullptr);
        }
        result = make();
    });
    EXPECT_TRUE(entered) << "cannot enter the namespace";
    return result;
}

/// The monitor's lines.
constexpr const char* kMonitorLines = "Agent: Network ";

/// Waits (at most ten seconds) until the monitor has written `n` lines.
bool waitForCount(const LogCapture& log, std::size_t n) {
    return eventually([&] { return log.entries(kMonitorLines).size() >= n; });
}

/// Destroys the manager, failing (rather than hanging) when its thread does not stop.
void destroy(std::unique_ptr<NetworkManager> manager) {
    auto done = std::async(std::launch::async, [m = std::move(manager)]() mutable { m.reset(); });
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << "the monitor thread did not stop";
}

class NetworkManagerNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = tw::testing::networkNamespaceUnavailable()) GTEST_SKIP() << *why;
        ASSERT_TRUE(m_ns.ok()) << m_ns.error();
        if (!m_ns.ip("link add v0 type veth peer name v1")) GTEST_SKIP() << "veth links are not available";
        ASSERT_TRUE(m_ns.ip("addr add 192.0.2.2/24 dev v0"));
    }

    std::unique_ptr<NetworkManager> start(platform::PathMonitor::Options options = {}) {
        return makeInside<NetworkManager>(m_ns, [options] { return std::make_unique<NetworkManager>(options); });
    }

    tw::testing::Netns m_ns{"tw-nm"};
};

} // namespace

TEST_F(NetworkManagerNamespace, FollowsTheDefaultRoute) {
    // IPv4 only: the kernel's IPv6 chatter (link-local addresses coming and going) must not be what tells
    // the monitor that IPv4 routes vanished.
    ASSERT_EQ(m_ns.run({"sysctl", "-qw", "net.ipv6.conf.v0.disable_ipv6=1"}), 0);
    LogCapture log;
    auto manager = start();
    ASSERT_TRUE(manager);

    // Only loopback (and links that are down): the first update says disconnected.
    ASSERT_TRUE(waitForCount(log, 1));
    EXPECT_EQ(log.entries(kMonitorLines)[0].message, "Agent: Network Disconnected");
    EXPECT_EQ(log.entries(kMonitorLines)[0].level, oslog::Level::notice);
    EXPECT_FALSE(manager->isConnected());
    EXPECT_EQ(manager->connectionType(), std::nullopt);

    ASSERT_TRUE(m_ns.ip("link set v1 up"));
    ASSERT_TRUE(m_ns.ip("link set v0 up"));
    ASSERT_TRUE(m_ns.ip("route add default via 192.0.2.1 dev v0"));
    ASSERT_TRUE(eventually([&] { return manager->isConnected(); }));
    EXPECT_EQ(manager->connectionType(), NetworkManager::InterfaceType::wiredEthernet);
    ASSERT_TRUE(waitForCount(log, 2));
    EXPECT_EQ(log.entries(kMonitorLines).back().message, "Agent: Network Connected");

    ASSERT_TRUE(m_ns.ip("route del default"));
    ASSERT_TRUE(eventually([&] { return !manager->isConnected(); }));
    EXPECT_EQ(manager->connectionType(), std::nullopt);

    // Carrier lost (the peer went down): the route stays in the table but leads nowhere.
    ASSERT_TRUE(m_ns.ip("route add default via 192.0.2.1 dev v0"));
    ASSERT_TRUE(eventually([&] { return manager->isConnected(); }));
    ASSERT_TRUE(m_ns.ip("link set v1 down"));
    ASSERT_TRUE(eventually([&] { return !manager->isConnected(); }));
    ASSERT_TRUE(m_ns.ip("link set v1 up"));
    ASSERT_TRUE(eventually([&] { return manager->isConnected(); }));

    // Taking the interface down drops its IPv4 routes without a word from the kernel; bringing it back
    // up must not bring back a route that is gone.
    ASSERT_TRUE(m_ns.ip("link set v0 down"));
    ASSERT_TRUE(eventually([&] { return !manager->isConnected(); }));
    ASSERT_TRUE(m_ns.ip("link set v0 up"));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(manager->isConnected());
    ASSERT_TRUE(m_ns.ip("route add default via 192.0.2.1 dev v0"));
    ASSERT_TRUE(eventually([&] { return manager->isConnected(); }));

    // Removing the address takes the route with it, also unannounced.
    ASSERT_TRUE(m_ns.ip("addr del 192.0.2.2/24 dev v0"));
    ASSERT_TRUE(eventually([&] { return !manager->isConnected(); }));

    destroy(std::move(manager));
}

TEST_F(NetworkManagerNamespace, StartsConnectedAndCountsIpv6) {
    ASSERT_TRUE(m_ns.ip("link set v1 up"));
    ASSERT_TRUE(m_ns.ip("link set v0 up"));
    ASSERT_TRUE(m_ns.ip("-6 addr add 2001:db8::2/64 dev v0 nodad"));
    ASSERT_TRUE(m_ns.ip("-6 route add default via 2001:db8::1 dev v0"));
    LogCapture log;
    std::atomic<int> announced{0};
    std::atomic<bool> connectedWhenAnnounced{false};
    auto manager = start();
    ASSERT_TRUE(manager);
    // Whoever waits for the first path finds isConnected() already telling it.
    manager->whenPathKnown([&, m = manager.get()] {
        connectedWhenAnnounced = m->isConnected();
        ++announced;
    });
    ASSERT_TRUE(waitForCount(log, 1));
    EXPECT_EQ(log.entries(kMonitorLines)[0].message, "Agent: Network Connected"); // the initial dump already says so
    EXPECT_TRUE(manager->isConnected());
    ASSERT_TRUE(eventually([&] { return announced.load() == 1; }));
    EXPECT_TRUE(connectedWhenAnnounced);
    EXPECT_TRUE(manager->hasPath());

    // An IPv6 default route over an interface that holds only an IPv4 address leads nowhere.
    ASSERT_TRUE(m_ns.ip("-6 addr del 2001:db8::2/64 dev v0"));
    ASSERT_TRUE(eventually([&] { return !manager->isConnected(); }));
    EXPECT_EQ(announced.load(), 1); // later updates announce nothing
    // Asking once the path is known runs at once, on the asking thread.
    bool ranAtOnce = false;
    manager->whenPathKnown([&] { ranAtOnce = true; });
    EXPECT_TRUE(ranAtOnce);
    destroy(std::move(manager));
}

TEST_F(NetworkManagerNamespace, WifiIsReportedBeforeWired) {
    // The namespace has no radio; a sysfs stand-in marks v0 as wireless.
    const test::TempDir sysNet("tw-sysnet");
    fs::create_directories(sysNet.path() / "v0" / "wireless");
    sysNet.write("w0/uevent", "INTERFACE=w0\n");

    ASSERT_TRUE(m_ns.ip("link add w0 type veth peer name w1"));
    for (const char* link : {"v0", "v1", "w0", "w1"})
        ASSERT_TRUE(m_ns.ip(std::string("link set ") + link + " up"));
    ASSERT_TRUE(m_ns.ip("addr add 198.51.100.2/24 dev w0"));
    ASSERT_TRUE(m_ns.ip("route add default via 198.51.100.1 dev w0"));

    auto manager = start(platform::PathMonitor::Options{sysNet.path()});
    ASSERT_TRUE(manager);
    ASSERT_TRUE(eventually([&] { return manager->isConnected(); }));
    EXPECT_EQ(manager->connectionType(), NetworkManager::InterfaceType::wiredEthernet);

    // A second default route through the "wireless" link: the path now uses both kinds.
    ASSERT_TRUE(m_ns.ip("route add default via 192.0.2.1 dev v0 metric 50"));
    ASSERT_TRUE(eventually([&] { return manager->connectionType() == NetworkManager::InterfaceType::wifi; }));
    destroy(std::move(manager));
}
