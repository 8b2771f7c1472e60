/*
 * Checks how classifyInterface() settles an interface's kind from its link type, its flags and its
 * directory in a fixture's sysfs tree, and how a NetworkPath answers whether it uses an interface
 * of a given type.
 */
#include "platform/netlink/NetworkPath.h"

#include "tests/platform/hardware/HardwareFixture.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <net/if_arp.h>

using namespace tw::platform;
using tw::testing::HardwareFixture;

TEST(NetworkPath, InterfaceKindFromSysfsAndLinkType) {
    HardwareFixture f;
    f.write("/sys/class/net/wlp2s0/wireless/.keep", "");
    f.write("/sys/class/net/wlan1/uevent", "DEVTYPE=wlan\nINTERFACE=wlan1\n");
    f.write("/sys/class/net/wwan0/uevent", "DEVTYPE=wwan\nINTERFACE=wwan0\n");
    f.write("/sys/class/net/br0/uevent", "DEVTYPE=bridge\nINTERFACE=br0\n");
    f.write("/sys/class/net/enp0s3/uevent", "INTERFACE=enp0s3\n");
    const auto net = f.path("/sys/class/net");
    struct Case {
        const char* name;
        unsigned type;
        unsigned flags;
        InterfaceType want;
    };
    // wwan0 has the same link type as wg0, ARPHRD_NONE, yet must come out as cellular, so
    // DEVTYPE=wwan counts without an Ethernet link type. DEVTYPE=bridge selects no kind of its
    // own, and br0 stays wired.
    Case cases[] = {
        {"lo", ARPHRD_LOOPBACK, IFF_LOOPBACK | IFF_UP, InterfaceType::loopback},
        {"wlp2s0", ARPHRD_ETHER, IFF_UP, InterfaceType::wifi},
        {"wlan1", ARPHRD_ETHER, IFF_UP, InterfaceType::wifi},
        {"wwan0", ARPHRD_NONE, IFF_UP, InterfaceType::cellular},
        {"br0", ARPHRD_ETHER, IFF_UP, InterfaceType::wiredEthernet},
        {"enp0s3", ARPHRD_ETHER, IFF_UP, InterfaceType::wiredEthernet},
        {"veth-in-other-ns", ARPHRD_ETHER, IFF_UP, InterfaceType::wiredEthernet}, // not in this sysfs
        {"wg0", ARPHRD_NONE, IFF_UP, InterfaceType::other},
        {"ppp0", ARPHRD_PPP, IFF_UP, InterfaceType::other},
        {"../wlp2s0", ARPHRD_ETHER, IFF_UP, InterfaceType::wiredEthernet}, // never leaves the directory
    };
    for (const auto& c : cases)
        EXPECT_EQ(classifyInterface(net, c.name, c.type, c.flags), c.want) << c.name;

    // Wi-Fi is the second entry, so finding it shows that the search goes past the first
    // interface.
    NetworkPath path{true, {{3, "enp0s3", InterfaceType::wiredEthernet}, {4, "wlp2s0", InterfaceType::wifi}}};
    EXPECT_TRUE(path.usesInterfaceType(InterfaceType::wifi));
    EXPECT_FALSE(path.usesInterfaceType(InterfaceType::cellular));
}
