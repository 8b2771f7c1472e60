#include "platform/netext/QueueHolder.h"

#include <fstream>
#include <sstream>
#include <string>

namespace tw::platform {

std::optional<std::uint32_t> netfilterQueueHolder(std::uint16_t queueNumber) {
    // thread-self: the namespace of this thread, which may have entered another than the process's.
    std::ifstream in("/proc/thread-self/net/netfilter/nfnetlink_queue");
    if (!in) in.open("/proc/net/netfilter/nfnetlink_queue");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        unsigned long queue = 0, port = 0;
        if (fields >> queue >> port && queue == queueNumber) return static_cast<std::uint32_t>(port);
    }
    return std::nullopt;
}

} // namespace tw::platform
