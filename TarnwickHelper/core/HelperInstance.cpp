/*
 * Claims the helper's bundle identifier for this session and turns the outcome into a decision: an
 * empty optional to go on, or an exit status to end with. A won claim is held in a function-local
 * static until releaseHelperInstance gives the name up. Releasing without a held claim does
 * nothing, so it may also follow a start that ran unchecked.
 */
#include "TarnwickHelper/core/HelperInstance.h"

#include "TarnwickHelper/core/HelperLogger.h"
#include "platform/instance/SessionInstance.h"

#include <memory>

namespace tw::helper {

namespace {
std::unique_ptr<platform::SessionInstance>& held() {
    static std::unique_ptr<platform::SessionInstance> instance;
    return instance;
}
} // namespace

std::optional<int> claimHelperInstance() {
    auto claim = platform::SessionInstance::claim(kHelperBundleIdentifier, [] {
        helperLogger().info("Helper: Another start in this session found this helper running");
    });
    switch (claim.outcome) {
    case platform::SessionInstance::Outcome::owner:
        // Kept beyond this call, because releaseHelperInstance needs the instance to give the name
        // up.
        held() = std::move(claim.instance);
        return std::nullopt;
    case platform::SessionInstance::Outcome::noBus:
        helperLogger().error("Helper: Cannot tell whether a helper runs in this session (%{public}s); running anyway",
                             claim.error);
        return std::nullopt;
    case platform::SessionInstance::Outcome::otherRaised:
        helperLogger().info("Helper: A helper runs in this session already; this start ends");
        return 0;
    case platform::SessionInstance::Outcome::otherSilent:
        helperLogger().error("Helper: A helper holds this session's name but does not answer (%{public}s); this "
                             "start ends",
                             claim.error);
        return 1;
    }
    return std::nullopt;
}

void releaseHelperInstance() {
    if (held()) held()->release();
}

} // namespace tw::helper
