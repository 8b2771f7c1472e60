#pragma once

// Which message bus the programs meet on: the system bus in production, a private bus (tests, the demo) when
// TARNWICK_BUS_ADDRESS names one.

#include <string>

namespace tw::platform {

inline constexpr const char* kBusAddressEnv = "TARNWICK_BUS_ADDRESS";

struct BusAddress {
    /// Empty for the system bus, else a D-Bus address such as "unix:path=/tmp/x/bus".
    std::string address;

    static BusAddress system() { return {}; }
    static BusAddress at(std::string address) { return BusAddress{std::move(address)}; }
    /// The address in TARNWICK_BUS_ADDRESS when it is set and not empty, else the system bus.
    static BusAddress fromEnvironment();

    bool isSystem() const { return address.empty(); }
    std::string description() const { return isSystem() ? "system bus" : address; }
};

} // namespace tw::platform
