#pragma once

// Fixture data for screenshots, screen tests and frame benchmarks: event logs that look like a machine's,
// and events whose texts come from a hostile network.

#include "shared/EventLog.h"

#include <optional>
#include <vector>

namespace tw::fixtures {

/// `count` blocked connections spread evenly over `spanSeconds` before `newest` (seconds since 1970), newest
/// last as the extension stores them; the same for the same seed. Types, hosts, processes, addresses and ports
/// vary as on a real machine: mostly advertising and profiling, some phishing, botnet and the rest.
std::vector<EventLog> eventLog(int count, double newest, double spanSeconds, unsigned seed = 1);

/// Events whose names try to break the screens: a 253-character host name, markup that would fetch an image
/// if it were read as rich text, right-to-left text and emoji.
std::vector<EventLog> untrustedEvents(double newest);

/// Seconds since 1970, now.
double now();

/// Stores `events` as the app's event log (in the app container of TARNWICK_CONTAINER_ROOT, as the extension
/// pushes it), with the last rules download `rulesAge` seconds ago when given. Call before the app's stores are
/// made.
void storeAppEventLog(const std::vector<EventLog>& events, std::optional<double> rulesAge = std::nullopt);

} // namespace tw::fixtures
