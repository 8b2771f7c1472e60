#pragma once

// Packet marks that the filter's firewall rules test.

#include <cstdint>

namespace tw::platform {

/// SO_MARK carried by every socket the extension opens itself (downloads, console and geo-IP requests):
/// the filter rules let these connections pass without asking the extension about its own traffic.
inline constexpr std::uint32_t kExtensionSocketMark = 0x7477'0001;

/// Mark given to a queued SYN whose verdict is drop: the packet is sent through the filter chain again,
/// where a rule ahead of the queue rule answers it with a TCP reset, so the program sees "connection
/// refused" at once instead of retrying its SYN for minutes.
inline constexpr std::uint32_t kRejectFlowMark = 0x7477'0002;

} // namespace tw::platform
