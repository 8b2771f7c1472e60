#pragma once

// One helper per login session: the helper owns its bundle identifier as a name on the session bus, which is how
// the app (and a later start) tells that it runs in this session. A helper of another session, with another
// session bus, does not count. The name goes with the helper's connection, so a helper that crashed leaves it free.

#include <optional>

namespace tw::helper {

/// Claims the name. Nothing when this helper goes on (it owns the name, or there is no session bus to ask: then it
/// runs unchecked, as the log says); else the exit status for this start: 0 when another helper of the session
/// holds the name, 1 when that one does not answer.
std::optional<int> claimHelperInstance();
/// Gives the name up before the program ends.
void releaseHelperInstance();

} // namespace tw::helper
