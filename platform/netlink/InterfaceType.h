#pragma once

// The kind of a network interface, as the connectivity monitor and the packet filter both report it.

namespace tw::platform {

/// The values follow the interface types that the providers were written against.
enum class InterfaceType : int { other = 0, wifi = 1, cellular = 2, wiredEthernet = 3, loopback = 4 };

} // namespace tw::platform
