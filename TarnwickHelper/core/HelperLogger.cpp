/*
 * Builds the helper's logger on first use and returns that same one afterwards.
 */
#include "TarnwickHelper/core/HelperLogger.h"

namespace tw::helper {

const oslog::Logger& helperLogger() {
    static const oslog::Logger logger(kHelperBundleIdentifier, "default");
    return logger;
}

} // namespace tw::helper
