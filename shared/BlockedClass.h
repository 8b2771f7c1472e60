#pragma once

// The entries of the extension's verdict caches. They live only in the extension's memory, are never
// coded, and are held by shared_ptr so that a cache and a decision can share one entry.

#include "shared/ThreatType.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tw {

/// A destination known to be blocked.
struct BlockedClass {
    ThreatType type = ThreatType::None; // why it is blocked
    std::optional<std::string> host;    // the host name, when known
    std::optional<std::string> country; // the country, when known
    std::string ipAddress;              // the remote address
};

/// A destination known to be allowed.
struct AllowedClass {
    std::string ipAddress;
    std::string dnsName;
    std::string country;
    double timeStamp = 0;
    double julian = 0;
    std::int64_t port = 0;
    std::int32_t bytesOut = 0;
    std::int16_t requests = 0;
};

} // namespace tw
