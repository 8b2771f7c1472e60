#pragma once

// What the block check asks of the geo-IP service: is this address in a blocked country?

#include "shared/BlockedClass.h"
#include "shared/GeoClass.h"

#include <functional>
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
    /// True when the location is not known: it is being resolved, or the last resolution failed and the
    /// address rests before it is asked again. Such an answer is not to be remembered as harmless.
    bool pending = false;
    /// True when a resolution of the address is under way (started now or earlier): its end can be waited
    /// for with whenResolved.
    bool resolving = false;
};

class GeoLookup {
public:
    virtual ~GeoLookup() = default;
    /// Answers at once from what is known; never waits on the network.
    virtual GeoLookupResult lookup(const std::string& address) = 0;

    /// Calls `ended` once, when the resolution of the address under way has ended (`located` says whether
    /// it found the location), on the thread that ended it. False, and `ended` is never called, when no
    /// resolution of the address is under way.
    virtual bool whenResolved(const std::string& address, std::function<void(bool located)> ended) {
        (void)address, (void)ended;
        return false;
    }
};

} // namespace tw
