/*
 * Builds one logger on the first call and returns that same object afterwards, with a fixed
 * identifier when the bundle has none.
 */
#include "Tarnwick/screens/theme/ScreensLog.h"

#include "shared/SharedDefaults.h"

namespace tw::app {

const oslog::Logger& screensLog() {
    static const oslog::Logger logger = [] {
        std::string identifier = mainBundleIdentifier();
        if (identifier.empty()) identifier = "com.tarnwick.macos.agent";
        return oslog::Logger(identifier, "default");
    }();
    return logger;
}

} // namespace tw::app
