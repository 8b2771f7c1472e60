#pragma once

#include "tools/screenshots/ScreenshotState.h"

namespace tw::screenshots {

/// `states` followed by the tray helper's states (its panel and its tray icon).
std::vector<ScreenState> withHelperStates(std::vector<ScreenState> states);

} // namespace tw::screenshots
