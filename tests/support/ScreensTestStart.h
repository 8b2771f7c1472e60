#pragma once

// What the Qt Quick tests and frame benchmarks of the screens set before their engine, in one place: the bundle
// they run as, the light scheme, the Fusion style, and a container of their own with no bus to reach.

#include "platform/appearance/DesktopAppearance.h"
#include "platform/defaults/DefaultsSuite.h"
#include "platform/xpc/BusAddress.h"
#include "shared/SharedDefaults.h"

#include <QByteArray>
#include <QQuickStyle>
#include <QString>

namespace tw::test {

/// The light scheme and the Fusion style; the bundle identifier too when one is given.
inline void startScreens(const char* bundleIdentifier = nullptr) {
    if (bundleIdentifier) setMainBundleIdentifier(bundleIdentifier);
    qputenv(platform::DesktopAppearance::kSchemeEnv, "light");
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
}

/// The app's files under `container`, and no bus: neither the extension's (unless `keepExtensionBus`) nor the
/// session's. Nothing of this machine's is read or reached.
inline void isolateIn(const QString& container, bool keepExtensionBus = false) {
    qputenv(platform::kContainerRootEnv, container.toLocal8Bit());
    if (!keepExtensionBus) qputenv(platform::kBusAddressEnv, ("unix:path=" + container + "/no-bus").toLocal8Bit());
    qputenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + container + "/no-session-bus").toLocal8Bit());
}

} // namespace tw::test
