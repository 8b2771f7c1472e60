#pragma once

// The program's own logger: subsystem = the main bundle identifier (tw::mainBundleIdentifier(), set at start from
// the bundle), category "default". Created on first use; a program without a bundle identifier cannot name its
// entries and stops (a built app always has one).

#include "platform/oslog/OSLog.h"

namespace tw::app {

const oslog::Logger& appLogger();

} // namespace tw::app
