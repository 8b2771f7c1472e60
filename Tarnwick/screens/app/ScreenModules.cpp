#include "Tarnwick/screens/app/AppScene.h"
#include "Tarnwick/screens/map/MapScreen.h"
#include "Tarnwick/screens/policy/PolicyScreens.h"

namespace tw::app {

// Each screen module that plugs a detail screen into the sidebar registers it here, before the main window is
// built: one line per module.
void registerScreenModules() {
    registerPolicyScreens();
    registerMapScreen(); // before the location store is first made: it gives the store its position source
}

} // namespace tw::app
