#pragma once

// The firewall mark that the daemon puts on its own sockets (SO_MARK). The packet filter's rules skip
// packets that carry it, so the daemon's requests to the geo-IP service, the console and the update server
// never wait for a verdict from the daemon itself.

#include <cstdint>

namespace tw::platform {

/// "tw" in ASCII. Chosen to stay clear of marks that common firewall tools set (small integers, and the
/// high bits used by container networking).
inline constexpr std::uint32_t kExtensionSocketMark = 0x7477;

} // namespace tw::platform
