#pragma once

// The tray helper's one logger: subsystem "com.tarnwick.macos.agent.helper" (the helper's bundle identifier),
// category "default". Every line of the helper goes through it.

#include "platform/oslog/OSLog.h"

namespace tw::helper {

inline constexpr const char* kHelperBundleIdentifier = "com.tarnwick.macos.agent.helper";

const oslog::Logger& helperLogger();

} // namespace tw::helper
