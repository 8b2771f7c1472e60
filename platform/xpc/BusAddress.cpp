/*
 * Picks the message bus from the environment, treating an empty variable like a missing one.
 */
#include "platform/xpc/BusAddress.h"

#include <cstdlib>

namespace tw::platform {

BusAddress BusAddress::fromEnvironment() {
    const char* address = std::getenv(kBusAddressEnv);
    if (address == nullptr || *address == '\0') return system();
    return at(address);
}

} // namespace tw::platform
