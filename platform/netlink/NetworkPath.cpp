/*
 * Turns a link's flags, hardware type and sysfs entry into one of five kinds, and answers which
 * kinds a computed path uses. Loopback is settled first, then sysfs is asked, and the hardware
 * type decides what is left.
 */
#include "platform/netlink/NetworkPath.h"

#include <net/if.h>
#include <net/if_arp.h>

#include <algorithm>
#include <fstream>

namespace tw::platform {

namespace fs = std::filesystem;

const char* interfaceTypeName(InterfaceType type) {
    switch (type) {
    case InterfaceType::wifi:
        return "wifi";
    case InterfaceType::wiredEthernet:
        return "wiredEthernet";
    case InterfaceType::cellular:
        return "cellular";
    case InterfaceType::loopback:
        return "loopback";
    case InterfaceType::other:
        return "other";
    }
    return "other";
}

bool NetworkPath::usesInterfaceType(InterfaceType type) const {
    return std::any_of(interfaces.begin(), interfaces.end(), [&](const PathInterface& i) { return i.type == type; });
}

namespace {

// The prefix is eight characters long, so "DEVTYPE=wlan" gives "wlan". A missing file, or one
// without such a line, gives an empty string, which matches neither kind the caller looks for.
std::string deviceType(const fs::path& dir) {
    std::ifstream in(dir / "uevent");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
    }
    return "";
}

} // namespace

InterfaceType classifyInterface(const fs::path& sysClassNet, const std::string& name, unsigned hardwareType,
                                unsigned flags) {
    if ((flags & IFF_LOOPBACK) || hardwareType == ARPHRD_LOOPBACK) return InterfaceType::loopback;
    // A name with a path separator or a dot-name never names an interface directory.
    if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos) {
        fs::path dir = sysClassNet / name;
        std::error_code ec;
        if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)) return InterfaceType::wifi;
        // Sysfs is asked before the hardware type is judged, so a wwan device whose link is not
        // Ethernet-type still counts as cellular.
        std::string devtype = deviceType(dir);
        if (devtype == "wlan") return InterfaceType::wifi;
        if (devtype == "wwan") return InterfaceType::cellular;
    }
    if (hardwareType == ARPHRD_ETHER) return InterfaceType::wiredEthernet;
    return InterfaceType::other;
}

} // namespace tw::platform
