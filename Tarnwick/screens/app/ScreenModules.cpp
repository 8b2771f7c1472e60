#include "Tarnwick/screens/app/AppScene.h"

namespace tw::app {

// Each screen module that plugs a detail screen into the sidebar registers it here, before the main window is
// built: one line per module.
void registerScreenModules() {
    // (none yet: the dashboard is the monitoring module's own)
}

} // namespace tw::app
