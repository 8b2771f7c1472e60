#pragma once

// Who holds a netfilter queue: the kernel lists the queues that programs have bound, with the netlink port of
// the socket bound to each, per network namespace. The port is only the process id for a program's first
// netfilter socket; the process is found as the owner of the socket with that port.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace tw::platform {

struct QueueHolder {
    /// The netlink port of the socket bound to the queue.
    std::uint32_t portId = 0;
    /// The process that holds that socket; none when it cannot be found (another user's process read
    /// without the right to, or one outside our view of processes).
    std::optional<pid_t> processId;
};

/// The holder of queue `queueNumber` in the calling thread's network namespace; nothing when none holds it
/// or the kernel's list cannot be read.
std::optional<QueueHolder> netfilterQueueHolder(std::uint16_t queueNumber);

} // namespace tw::platform
