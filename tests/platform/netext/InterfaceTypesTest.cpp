#include "platform/netext/InterfaceTypes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <net/if_arp.h>
#include <unistd.h>

using namespace tw::platform;
namespace fs = std::filesystem;

TEST(InterfaceTypes, EthernetInterfacesAreToldApartBySysfs) {
    fs::path root = fs::temp_directory_path() / ("tw-sysnet-" + std::to_string(getpid()));
    fs::create_directories(root / "wlp2s0" / "wireless");
    fs::create_directories(root / "wlan1");
    std::ofstream(root / "wlan1" / "uevent") << "INTERFACE=wlan1\nDEVTYPE=wlan\n";
    fs::create_directories(root / "wwan0");
    std::ofstream(root / "wwan0" / "uevent") << "DEVTYPE=wwan\n";
    fs::create_directories(root / "enp3s0");
    std::ofstream(root / "enp3s0" / "uevent") << "INTERFACE=enp3s0\n";

    InterfaceTypes types(root);
    struct Case {
        const char* name;
        int hardware;
        InterfaceType want;
    };
    Case cases[] = {
        {"wlp2s0", ARPHRD_ETHER, InterfaceType::wifi},        {"wlan1", ARPHRD_ETHER, InterfaceType::wifi},
        {"wwan0", ARPHRD_ETHER, InterfaceType::cellular},     {"enp3s0", ARPHRD_ETHER, InterfaceType::wiredEthernet},
        {"veth0", ARPHRD_ETHER, InterfaceType::wiredEthernet}, {"lo", ARPHRD_LOOPBACK, InterfaceType::loopback},
        {"wg0", ARPHRD_NONE, InterfaceType::other},
    };
    for (const auto& c : cases) EXPECT_EQ(types.typeOf(c.name, c.hardware), c.want) << c.name;
    fs::remove_all(root);
}
