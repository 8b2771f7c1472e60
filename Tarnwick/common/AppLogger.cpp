/*
 * Builds one logger on first use and returns a reference to that same object from then on.
 */
#include "Tarnwick/common/AppLogger.h"

#include "shared/SharedDefaults.h"

#include <cstdlib>

namespace tw::app {

const oslog::Logger& appLogger() {
    static const oslog::Logger* logger = [] {
        const std::string identifier = mainBundleIdentifier();
        if (identifier.empty()) {
            oslog::defaultLog().fault("AppLogger.cpp: the program has no bundle identifier");
            std::abort();
        }
        // Never deleted, so the reference stays valid even for code that logs during static
        // destruction.
        return new oslog::Logger(identifier, "default");
    }();
    return *logger;
}

} // namespace tw::app
