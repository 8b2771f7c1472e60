#pragma once

// One app per user session: the app owns its bundle identifier on the session bus. A later start asks the running
// app to bring its main window forward and ends.

#include <optional>

namespace tw::app {

/// Claims the session for this app. Nothing when this copy is to run (it owns the name, or there is no session
/// bus to ask: then it runs unchecked and says so in the log); otherwise the exit status for this copy, after one
/// line saying why: 0 when the running app was brought forward, 1 when it did not answer. Call once at start,
/// after the QGuiApplication and before any window.
std::optional<int> claimAppInstance();

/// Gives the app's name on the session bus up, so a new copy (the relaunch after an update) can take it.
void releaseAppInstance();

} // namespace tw::app
