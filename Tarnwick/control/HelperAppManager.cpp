#include "Tarnwick/control/HelperAppManager.h"

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/common/MainQueue.h"
#include "shared/SharedDefaults.h"

namespace tw::app {

void HelperAppManager::registerLoginItem() {
    const bool launchLogin = m_platform.standardDefaults &&
                             m_platform.standardDefaults->boolean(SharedDefaults::LaunchLoginKey).value_or(false);
    if (!launchLogin) return;
    appLogger().info("Launching Helper");
    // A failed registration only means the helper does not start at login.
    [[maybe_unused]] auto error =
        platform::LoginItem(kHelperBundleIdentifier, m_platform.mainBundle.bundlePath()).registerItem();
}

void HelperAppManager::launchHelper() {
    if (!m_platform.workspace->runningApplications(kHelperBundleIdentifier).empty()) return;
    const auto helper = m_platform.mainBundle.bundlePath() / "Contents" / "Library" / "LoginItems" / kHelperBundleName;
    m_platform.workspace->openApplication(helper, [](auto, std::optional<std::string> error) {
        MainQueue::async([error] {
            if (error) {
                appLogger().error("Tarnwick Helper could not be launched: %{public}@", *error);
            } else {
                appLogger().info("Tarnwick Helper Launched");
            }
        });
    });
}

HelperCheck& HelperCheck::shared() {
    static HelperCheck* check = new HelperCheck();
    return *check;
}

void HelperCheck::setHelperOpen(std::optional<bool> open) {
    if (open == m_isHelperOpen) return;
    m_isHelperOpen = open;
    emit isHelperOpenChanged();
}

} // namespace tw::app
