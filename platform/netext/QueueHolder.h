#pragma once

// Who holds a netfilter queue: the kernel lists the queues that programs have bound, with the netlink port of
// each (a program's first netlink socket has its process id as port), per network namespace.

#include <cstdint>
#include <optional>

namespace tw::platform {

/// The netlink port (usually the process id) of the program that holds queue `queueNumber` in the calling
/// thread's network namespace; nothing when none holds it or the kernel's list cannot be read.
std::optional<std::uint32_t> netfilterQueueHolder(std::uint16_t queueNumber);

} // namespace tw::platform
