/*
 * Opens a bus by address in two steps, a throwaway trial connection and then the real one.
 */
#include "platform/xpc/BusConnection.h"

#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>

#include <cstring>

namespace tw::platform {

std::unique_ptr<sdbus::IConnection> connectToBusAt(const std::string& address) {
    sd_bus* probe = nullptr;
    int r = sd_bus_new(&probe);
    // Each step runs only if the previous one succeeded, so `r` keeps the first error.
    if (r >= 0) r = sd_bus_set_address(probe, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(probe, 1);
    if (r >= 0) r = sd_bus_start(probe);
    if (probe) sd_bus_flush_close_unref(probe);
    if (r < 0) {
        // sd-bus returns negated errno values, hence the sign change.
        throw sdbus::Error("org.freedesktop.DBus.Error.Disconnected",
                           std::string("Failed to open bus (") + std::strerror(-r) + ")");
    }
    return sdbus::createSessionBusConnectionWithAddress(address);
}

} // namespace tw::platform
