#pragma once

// The operating-system services that the app's control objects use, handed to them at construction: the
// production app takes system(); a test builds its own over private buses and temporary directories.

#include "Tarnwick/control/AppCalendar.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/DefaultsSuite.h"
#include "platform/filtermanager/FilterManager.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "platform/notifications/UserNotificationCenter.h"
#include "platform/sysext/SystemExtension.h"
#include "platform/workspace/Workspace.h"
#include "platform/xpc/BusAddress.h"

#include <memory>
#include <optional>

namespace tw::app {

struct AppPlatform {
    /// The app's own bundle: the extension and the helper are found inside it.
    platform::Bundle mainBundle;
    /// The app-group suite ("DidLaunchFromMDM", "DisableStopStart", the stores' keys, the event log).
    std::shared_ptr<platform::DefaultsSuite> groupDefaults;
    /// The app's standard suite ("DidRelaunchAfterUpdate", "LaunchLogin").
    std::shared_ptr<platform::DefaultsSuite> standardDefaults;
    /// The bus the extension is reached on.
    platform::BusAddress bus;
    platform::FilterManager* filterManager = nullptr;
    platform::SystemExtensionManager* systemExtensions = nullptr;
    platform::DistributedNotificationCenter* distributedCenter = nullptr;
    platform::UserNotificationCenter* userNotifications = nullptr;
    platform::Workspace* workspace = nullptr;
    /// The clock and time zone of statistics and the event log.
    AppCalendar calendar;
    /// Whether the app-group suite held the app's own policy lists when the app started, before any store could
    /// write its defaults there; none where nobody looked (the IPC client then looks when it is created).
    std::optional<bool> listsStoredAtStart;

    /// The production services: the main bundle, SharedDefaults::shared()'s suites, the bus of the environment
    /// and the shared managers. Sets the main bundle identifier on first use, and notes whether the app-group
    /// suite holds the app's own lists (the app's start-up builds it before any store).
    static AppPlatform& system();
};

/// Whether the suite holds any of the app's policy lists (allow, deny, blocked countries).
bool holdsPolicyLists(const platform::DefaultsSuite* suite);

} // namespace tw::app
