#include "Tarnwick/common/HelperNotification.h"

namespace tw::app {

void postHelperNotification(const AppState& state, platform::DistributedNotificationCenter& center) {
    center.post(kHelperNotificationName, state.jsonString());
}

} // namespace tw::app
