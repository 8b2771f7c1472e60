#pragma once

// The network path as the programs see it: is there a usable way out, and over which kinds of interface.

#include "platform/netlink/InterfaceType.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tw::platform {

/// "wifi", "wiredEthernet", "cellular", "loopback", "other".
const char* interfaceTypeName(InterfaceType type);

/// One interface that the path uses.
struct PathInterface {
    int index = 0;
    std::string name;
    InterfaceType type = InterfaceType::other;
    bool operator==(const PathInterface&) const = default;
};

struct NetworkPath {
    /// A default route leads through an interface that is up, has carrier, is not loopback and holds an
    /// address of the route's family.
    bool satisfied = false;
    /// The interfaces of those routes, by interface index.
    std::vector<PathInterface> interfaces;

    bool usesInterfaceType(InterfaceType type) const;
    bool operator==(const NetworkPath&) const = default;
};

/// The kind of an interface from its entry under /sys/class/net (a "wireless" or "phy80211" entry, or
/// DEVTYPE of its uevent: "wlan", "wwan") and from the link's hardware type and flags (ARPHRD_*, IFF_*).
/// An interface that sysfs does not show (another network namespace) is judged by type and flags alone.
InterfaceType classifyInterface(const std::filesystem::path& sysClassNet, const std::string& name,
                                unsigned hardwareType, unsigned flags);

} // namespace tw::platform
