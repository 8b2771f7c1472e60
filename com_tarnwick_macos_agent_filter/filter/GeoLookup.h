#pragma once

// What the block check asks of the geo-IP service: is this address in a blocked country?

#include "shared/BlockedClass.h"
#include "shared/GeoClass.h"

#include <memory>
#include <optional>
#include <string>

namespace tw {

struct GeoLookupResult {
    bool blocked = false;
    /// Present only when blocked.
    std::optional<GeoClass> geo;
    /// Always present: Geofence with the country code when blocked, None otherwise.
    std::shared_ptr<BlockedClass> blockedClass;
    /// True when this lookup started a background resolution.
    bool pending = false;
};

class GeoLookup {
public:
    virtual ~GeoLookup() = default;
    /// Answers at once from what is known; never waits on the network.
    virtual GeoLookupResult lookup(const std::string& address) = 0;
};

} // namespace tw
