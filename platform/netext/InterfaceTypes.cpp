/*
 * Settles an interface's kind from its ARP hardware type first, and asks sysfs only about
 * Ethernet-type ones, since Wi-Fi and cellular devices can report that type too. The lookup by
 * index finds the name, hands over to the lookup by name and keeps the answer in a map guarded by
 * a mutex.
 */
#include "platform/netext/InterfaceTypes.h"

#include <fstream>
#include <net/if.h>
#include <net/if_arp.h>

namespace tw::platform {

InterfaceTypes::InterfaceTypes(std::filesystem::path sysClassNet) : m_root(std::move(sysClassNet)) {}

InterfaceType InterfaceTypes::typeOf(const std::string& name, int hardwareType) const {
    if (hardwareType == ARPHRD_LOOPBACK) return InterfaceType::loopback;
    if (hardwareType != ARPHRD_ETHER) return InterfaceType::other;
    std::error_code ec;
    auto dir = m_root / name;
    if (std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec)) {
        return InterfaceType::wifi;
    }
    std::ifstream uevent(dir / "uevent");
    std::string line;
    while (std::getline(uevent, line)) {
        if (line == "DEVTYPE=wlan") return InterfaceType::wifi;
        if (line == "DEVTYPE=wwan") return InterfaceType::cellular;
    }
    return InterfaceType::wiredEthernet;
}

InterfaceType InterfaceTypes::typeOfIndex(int ifindex, int hardwareType) {
    if (hardwareType == ARPHRD_LOOPBACK) return InterfaceType::loopback;
    if (hardwareType != ARPHRD_ETHER) return InterfaceType::other;
    char nameBuf[IF_NAMESIZE] = {};
    // The name is fetched again for each Ethernet-type call because an index can change its name:
    // if 3 was wlan0 and is now eth0, the remembered name differs and the type is worked out anew.
    std::string name = if_indextoname(static_cast<unsigned>(ifindex), nameBuf) ? nameBuf : "";
    std::lock_guard lock(m_mutex);
    auto it = m_known.find(ifindex);
    if (it != m_known.end() && it->second.name == name) return it->second.type;
    InterfaceType type = typeOf(name, hardwareType);
    m_known[ifindex] = Known{name, type};
    return type;
}

} // namespace tw::platform
