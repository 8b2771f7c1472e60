#pragma once

// How long one request of the app to the console or the update server may take in all. The session's idle
// timeout ends a peer that goes silent; this ends one that keeps trickling, which would otherwise hold the
// app's one sync (and its next ones) for ever. A rules file of a few megabytes comes well within it.

#include <chrono>

namespace tw::app {

inline constexpr std::chrono::milliseconds kRequestDeadline = std::chrono::minutes(2);

} // namespace tw::app
