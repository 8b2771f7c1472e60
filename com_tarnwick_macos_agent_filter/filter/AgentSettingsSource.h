#pragma once

// Where the engine reads the user's lists, feature switches and restrictions: the current snapshot of the
// extension's defaults, taken once per decision so that one flow never sees a new allow list beside an old
// deny list. The daemon passes [&defaults] { return defaults.snapshot(); }.

#include "shared/AgentDefaults.h"

#include <functional>
#include <memory>

namespace tw {

using AgentSettingsSource = std::function<std::shared_ptr<const AgentDefaultsSnapshot>()>;

/// The snapshot of the source, or an empty one when the source gives none.
inline std::shared_ptr<const AgentDefaultsSnapshot> currentSettings(const AgentSettingsSource& source) {
    std::shared_ptr<const AgentDefaultsSnapshot> snapshot = source ? source() : nullptr;
    if (!snapshot) {
        static const auto empty = std::make_shared<const AgentDefaultsSnapshot>();
        return empty;
    }
    return snapshot;
}

} // namespace tw
