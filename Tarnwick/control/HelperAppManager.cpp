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
    auto* workspace = m_platform.workspace;
    const auto helper = m_platform.mainBundle.bundlePath() / "Contents" / "Library" / "LoginItems" / kHelperBundleName;
    // Asked on the workspace's thread (the answer comes from the session bus). A helper that starts meanwhile
    // elsewhere in the session is no harm: the second one finds the session's name taken and ends.
    workspace->runningApplications(kHelperBundleIdentifier, [workspace, helper](auto running) {
        if (!running.empty()) return;
        workspace->openApplication(helper, [](auto, std::optional<std::string> error) {
            MainQueue::async([error] {
                if (error) {
                    appLogger().error("Tarnwick Helper could not be launched: %{public}@", *error);
                } else {
                    appLogger().info("Tarnwick Helper Launched");
                }
            });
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
