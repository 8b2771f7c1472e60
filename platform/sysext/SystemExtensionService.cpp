/*
 * Publishes an extension's identity and a stop request as one object on a D-Bus connection, for
 * another process to read and call. The handlers hold their own copies of the identity and the
 * callback, so an exported object does not depend on the service that built it.
 */
#include "platform/sysext/SystemExtensionService.h"

#include <sdbus-c++/sdbus-c++.h>

namespace tw::platform {

SystemExtensionService::SystemExtensionService(SystemExtensionProperties own, std::function<void()> terminate)
    : m_own(std::move(own)), m_terminate(std::move(terminate)) {}

std::shared_ptr<void> SystemExtensionService::exportOn(sdbus::IConnection& connection) {
    std::shared_ptr<sdbus::IObject> object = sdbus::createObject(connection, kSystemExtensionObjectPath);
    const auto own = m_own;
    object->registerProperty("bundleIdentifier").onInterface(kSystemExtensionInterface).withGetter([own] {
        return own.bundleIdentifier;
    });
    object->registerProperty("bundleVersion").onInterface(kSystemExtensionInterface).withGetter([own] {
        return own.bundleVersion;
    });
    object->registerProperty("bundleShortVersion").onInterface(kSystemExtensionInterface).withGetter([own] {
        return own.bundleShortVersion;
    });
    auto terminate = m_terminate;
    object->registerMethod("terminate").onInterface(kSystemExtensionInterface).implementedAs([terminate] {
        if (terminate) terminate();
    });
    // The properties and the method appear on the bus only with this call, so each of them has to
    // be registered before it.
    object->finishRegistration();
    return object;
}

} // namespace tw::platform
