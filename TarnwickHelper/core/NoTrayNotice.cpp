/*
 * Tells the person once, by desktop notification, that there is no tray, and remembers it in a
 * stored flag that trayPresent clears. trayMissing reads the flag, asks for authorization, adds
 * the notification and sets the flag only if that succeeded, so a refused or failed notice is
 * tried again on the next call. The center answers on its own thread, and the outcome is queued
 * back to the notice's thread before finished is emitted.
 */
#include "TarnwickHelper/core/NoTrayNotice.h"

#include "TarnwickHelper/core/HelperLogger.h"
#include "platform/notifications/UserNotificationCenter.h"
#include "shared/SharedDefaults.h"

#include <QMetaObject>
#include <QPointer>

namespace tw::helper {

namespace {

const char* kTitle = "Tarnwick's status is in the app";
const char* kBody = "This desktop shows no tray icons, so Tarnwick cannot show in the panel whether this computer is "
                    "protected. Open Tarnwick to see it.";

/// Runs `work` on the notice's thread, unless the notice is gone.
void onNoticeThread(const QPointer<NoTrayNotice>& notice, std::function<void(NoTrayNotice&)> work) {
    QMetaObject::invokeMethod(
        notice.data(),
        [notice, work = std::move(work)] {
            if (notice) work(*notice);
        },
        Qt::QueuedConnection);
}

} // namespace

NoTrayNotice::NoTrayNotice(Parts parts, QObject* parent) : QObject(parent), m_parts(std::move(parts)) {
    // Parts left empty get the real center and defaults here, so the other methods use both
    // without checking them.
    if (!m_parts.notifications) m_parts.notifications = &platform::UserNotificationCenter::current();
    if (!m_parts.openDefaults) {
        m_parts.openDefaults = [] {
            return platform::DefaultsSuite::open(kHelperBundleIdentifier,
                                                 SharedDefaults::groupName("com.tarnwick.macos.agent"),
                                                 platform::ContainerRole::app);
        };
    }
}

platform::DefaultsSuite* NoTrayNotice::defaults() {
    // Opened on first need and then kept. A failed opening is not remembered: the result is null,
    // which callers must check, and the next call tries again.
    if (!m_defaults) m_defaults = m_parts.openDefaults();
    return m_defaults.get();
}

void NoTrayNotice::trayPresent() {
    auto* suite = defaults();
    // Writes only when the flag is true, so a usual start with a tray changes nothing in the
    // defaults. A key that was never set counts as not told.
    if (suite && suite->boolean(kToldKey).value_or(false)) suite->set(kToldKey, false);
}

void NoTrayNotice::trayMissing() {
    // Without defaults the person is told all the same, since nothing says it happened before.
    auto* suite = defaults();
    if (suite && suite->boolean(kToldKey).value_or(false)) {
        helperLogger().info("Helper: This desktop shows no tray icons; the person was told before that the status "
                            "is in the app");
        // Emitted before trayMissing returns, while the other outcomes arrive queued, so a
        // listener must be connected before the call.
        emit finished(false);
        return;
    }
    helperLogger().info("Helper: This desktop shows no tray icons; telling the person that the status is in the app");
    QPointer<NoTrayNotice> self(this);
    auto* center = m_parts.notifications;
    // The center answers on its own thread. The flag is stored there, before the notification goes out, so that a
    // helper ended right after it was shown still remembers it; what the notice reports happens on its thread.
    center->requestAuthorization(0, [self, center, suite = m_defaults](bool granted, std::optional<std::string> error) {
        if (!granted) {
            onNoticeThread(self, [error](NoTrayNotice& notice) {
                helperLogger().error("Helper: No notification server to tell the person that there is no "
                                     "tray%{public}s",
                                     error ? " (" + *error + ")" : std::string());
                emit notice.finished(false);
            });
            return;
        }
        center->add({"NoTray", kTitle, kBody, {}}, [self, suite](std::optional<std::string> error) {
            // The callback holds its own shared pointer to the defaults, so the flag is stored
            // even if the notice is gone by now; only the report below needs the notice.
            if (!error && suite) suite->set(kToldKey, true);
            onNoticeThread(self, [error](NoTrayNotice& notice) {
                if (error) helperLogger().error("Helper: The no-tray notification was not shown: %{public}s", *error);
                emit notice.finished(!error);
            });
        });
    });
}

} // namespace tw::helper
