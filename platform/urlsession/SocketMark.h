#pragma once

// The firewall mark that the daemon puts on its own sockets (SO_MARK). The packet filter's rules skip
// packets that carry it, so the daemon's requests to the geo-IP service, the console and the update server
// never wait for a verdict from the daemon itself. One value for both sides: the filter's rules define it.

#include "platform/netext/FlowMarks.h"

namespace tw::platform {

static_assert(kExtensionSocketMark != 0, "a zero mark is every unmarked socket's");

} // namespace tw::platform
