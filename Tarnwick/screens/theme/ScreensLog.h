#pragma once

#include "platform/oslog/OSLog.h"

namespace tw::app {

/// The logger of the screens: the running program's bundle identifier as subsystem, category "default".
const oslog::Logger& screensLog();

} // namespace tw::app
