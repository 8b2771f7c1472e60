#pragma once

// What the traffic decision asks of the console reporting: report this fresh block (the reporter applies
// its own back-off and returns at once).

#include "shared/GeoClass.h"
#include "shared/ThreatType.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tw {

class EventNotifier {
public:
    virtual ~EventNotifier() = default;
    virtual void notifyEvent(ThreatType type, std::int64_t processId, const std::string& ipAddress,
                             const std::optional<std::string>& hostname, const std::string& processName,
                             std::int64_t port, const std::optional<GeoClass>& geo) = 0;
};

} // namespace tw
