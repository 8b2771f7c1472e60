#pragma once

// How the app's stores ask for the whole app-group suite to be sent to the extension after a change, without
// linking the control library that does the sending: the XPC client installs itself here, and a store's default
// callable is tw::app::updateSharedDefaults.

#include <functional>

namespace tw::app {

/// Sets what updateSharedDefaults calls (the XPC client's send); an empty function removes it.
void installSharedDefaultsUpdater(std::function<void()> updater);
/// Sends the suite through the installed updater; nothing when none is installed.
void updateSharedDefaults();

} // namespace tw::app
