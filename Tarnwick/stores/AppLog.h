#pragma once

// The app's logger: subsystem the main bundle identifier, category "default".

#include "platform/oslog/OSLog.h"
#include "shared/SharedDefaults.h"

namespace tw::app {

inline const oslog::Logger& appLog() {
    static const oslog::Logger logger = [] {
        std::string identifier = mainBundleIdentifier();
        return oslog::Logger(identifier.empty() ? "com.tarnwick.macos.agent" : identifier, "default");
    }();
    return logger;
}

} // namespace tw::app
