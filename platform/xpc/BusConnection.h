#pragma once

// A connection to a bus given by its address (a private or session bus). The bus library leaks the connection it
// could not start, and the app tries again while its bus is gone, so the bus is tried with sd-bus first and only a
// bus that answers is handed to the library.

#include <memory>
#include <string>

namespace sdbus {
class IConnection;
}

namespace tw::platform {

/// Connects to the bus at `address`; throws sdbus::Error (as the library does) when it cannot be reached.
std::unique_ptr<sdbus::IConnection> connectToBusAt(const std::string& address);

} // namespace tw::platform
