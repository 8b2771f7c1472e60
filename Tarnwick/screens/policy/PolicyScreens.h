#pragma once

// The policy screens of the main window: feature settings, blocked countries, the allow list and the deny list.

namespace tw::app {

/// Plugs the four screens into the main window's navigation; call before the main window is built.
void registerPolicyScreens();

} // namespace tw::app
