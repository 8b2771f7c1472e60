/*
 * Builds a temporary directory laid out like the kernel's network class directory and checks that
 * typeOf() combines the hardware type with what an interface's entry there holds: a wireless
 * subdirectory, or a DEVTYPE line in its uevent file.
 */
#include "platform/netext/InterfaceTypes.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <net/if_arp.h>

using namespace tw::platform;
namespace fs = std::filesystem;

TEST(InterfaceTypes, EthernetInterfacesAreToldApartBySysfs) {
    const tw::test::TempDir root("tw-sysnet");
    fs::create_directories(root.path() / "wlp2s0" / "wireless");
    root.write("wlan1/uevent", "INTERFACE=wlan1\nDEVTYPE=wlan\n");
    root.write("wwan0/uevent", "DEVTYPE=wwan\n");
    root.write("enp3s0/uevent", "INTERFACE=enp3s0\n");

    InterfaceTypes types(root.path());
    struct Case {
        const char* name;
        int hardware;
        InterfaceType want;
    };
    // veth0 has no entry in the directory and still counts as wired, just like enp3s0, whose
    // uevent has no DEVTYPE line.
    Case cases[] = {
        {"wlp2s0", ARPHRD_ETHER, InterfaceType::wifi},        {"wlan1", ARPHRD_ETHER, InterfaceType::wifi},
        {"wwan0", ARPHRD_ETHER, InterfaceType::cellular},     {"enp3s0", ARPHRD_ETHER, InterfaceType::wiredEthernet},
        {"veth0", ARPHRD_ETHER, InterfaceType::wiredEthernet}, {"lo", ARPHRD_LOOPBACK, InterfaceType::loopback},
        {"wg0", ARPHRD_NONE, InterfaceType::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(types.typeOf(c.name, c.hardware), c.want) << c.name;
}
