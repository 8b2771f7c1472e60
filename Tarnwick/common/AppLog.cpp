/*
 * Builds a new logger by value on each call, reading the bundle identifier afresh every time.
 */
#include "Tarnwick/common/AppLog.h"

#include "shared/SharedDefaults.h"

namespace tw::app {

oslog::Logger appLog() {
    return oslog::Logger(mainBundleIdentifier(), "default");
}

} // namespace tw::app
