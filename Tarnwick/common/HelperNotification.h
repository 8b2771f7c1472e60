#pragma once

// The desktop app's one message to the tray helper: the distributed notification "TarnwickHelper" whose object is
// an AppState as JSON. Fire-and-forget: a helper that is not running misses it.

#include "Tarnwick/common/AppState.h"
#include "platform/notifications/DistributedNotificationCenter.h"

namespace tw::app {

inline constexpr const char* kHelperNotificationName = "TarnwickHelper";

/// Posts the state (delivered at once).
void postHelperNotification(const AppState& state, platform::DistributedNotificationCenter& center);

} // namespace tw::app
