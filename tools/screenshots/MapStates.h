#pragma once

#include "tools/screenshots/ScreenshotState.h"

namespace tw::screenshots {

/// The states given, then those of the exfiltration map.
std::vector<ScreenState> appendMapStates(const std::vector<ScreenState>& states);

} // namespace tw::screenshots
