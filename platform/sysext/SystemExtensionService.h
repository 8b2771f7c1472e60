#pragma once

// The extension's side of system-extension requests: its identity as bus properties (bundleIdentifier,
// bundleVersion, bundleShortVersion) and a terminate method that the app calls to replace a running extension by
// the bundled one, at kSystemExtensionObjectPath on the extension's bus name.

#include "platform/sysext/SystemExtension.h"

#include <functional>
#include <memory>

namespace sdbus {
class IConnection;
}

namespace tw::platform {

class SystemExtensionService {
public:
    /// `terminate` is called on the bus thread when the method is called, before it is answered: it only asks the
    /// process to stop (a signal) and returns at once.
    SystemExtensionService(SystemExtensionProperties own, std::function<void()> terminate);

    /// Builds the bus object on a connection (an XPCListener object factory); it is served while the result lives.
    std::shared_ptr<void> exportOn(sdbus::IConnection& connection);

private:
    SystemExtensionProperties m_own;
    std::function<void()> m_terminate;
};

} // namespace tw::platform
