#pragma once

#include "platform/oslog/OSLog.h"

namespace tw::app {

/// The program's own logger: subsystem the running program's bundle identifier, category "default". The app
/// and the tray helper log through it; their log windows read these entries back.
oslog::Logger appLog();

} // namespace tw::app
