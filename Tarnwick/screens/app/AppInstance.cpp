/*
 * Turns the outcome of the session claim into a decision for main: nothing means run on, a number
 * is the exit status. The owner's claim object stays in held() until the process ends, which is
 * how releaseAppInstance can reach it later.
 */
#include "Tarnwick/screens/app/AppInstance.h"

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/common/MainQueue.h"
#include "Tarnwick/control/AppPlatform.h"
#include "Tarnwick/screens/app/SceneWindows.h"
#include "platform/instance/SessionInstance.h"

#include <cstdio>
#include <memory>

namespace tw::app {

namespace {
// Stays null unless this copy became the owner, so a copy running without a session bus has
// nothing to release.
std::unique_ptr<platform::SessionInstance>& held() {
    static std::unique_ptr<platform::SessionInstance> instance;
    return instance;
}
} // namespace

std::optional<int> claimAppInstance() {
    const auto identifier = AppPlatform::system().mainBundle.bundleIdentifier();
    if (!identifier) return std::nullopt; // the app logger has stopped the program already
    auto claim = platform::SessionInstance::claim(*identifier, [] {
        // Queued, so the window is opened from the main thread's event loop and not inside the
        // claim's callback.
        MainQueue::async([] {
            appLogger().info("Another start of Tarnwick: bringing the main window forward");
            SceneWindows::shared().openWindow(QString::fromLatin1(SceneWindows::kMain));
        });
    });
    switch (claim.outcome) {
    case platform::SessionInstance::Outcome::owner:
        // Without this move the instance would be destroyed together with `claim` on return.
        held() = std::move(claim.instance);
        return std::nullopt;
    case platform::SessionInstance::Outcome::noBus:
        appLogger().error("Cannot tell whether Tarnwick runs already in this session (%{public}s); running anyway",
                          claim.error);
        return std::nullopt;
    case platform::SessionInstance::Outcome::otherRaised:
        std::printf("Tarnwick is already running in this session; its window was brought forward.\n");
        std::fflush(stdout);
        return 0;
    case platform::SessionInstance::Outcome::otherSilent:
        std::fprintf(stderr, "Tarnwick is already running in this session but does not answer: %s\n",
                     claim.error.c_str());
        return 1;
    }
    return std::nullopt;
}

void releaseAppInstance() {
    if (held()) held()->release();
}

} // namespace tw::app
