#pragma once

// What kind of network interface a frame came from: Wi-Fi, wired Ethernet, cellular, loopback or other.
// Ethernet-type interfaces are told apart by what sysfs says of them (a wireless directory or a wlan/wwan
// device type).

#include "platform/netlink/InterfaceType.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tw::platform {

class InterfaceTypes {
public:
    explicit InterfaceTypes(std::filesystem::path sysClassNet = "/sys/class/net");

    /// The type of an interface by its name and its hardware type (ARPHRD_*).
    InterfaceType typeOf(const std::string& name, int hardwareType) const;

    /// The same by interface index; remembered per index and name.
    InterfaceType typeOfIndex(int ifindex, int hardwareType);

private:
    std::filesystem::path m_root;
    std::mutex m_mutex;
    struct Known {
        std::string name;
        InterfaceType type;
    };
    std::unordered_map<int, Known> m_known;
};

} // namespace tw::platform
