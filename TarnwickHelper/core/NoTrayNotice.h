#pragma once

// Where the desktop shows no tray icons at all (no status notifier host, no XEmbed tray), the helper has nowhere to
// show the status. It tells the person once, with a desktop notification, that the status is in the app. "Once"
// is per user, not per session: the helper's standard defaults remember it, so a desktop that never has a tray is
// not announced at every login. A later start that finds a tray forgets it, so the tray going missing again (a
// panel or an extension removed) is told again.

#include "platform/defaults/DefaultsSuite.h"

#include <QObject>

#include <functional>
#include <memory>

namespace tw::platform {
class UserNotificationCenter;
}

namespace tw::helper {

class NoTrayNotice : public QObject {
    Q_OBJECT

public:
    /// The key in the helper's standard defaults: true once the person was told.
    static constexpr const char* kToldKey = "NoTrayNoticeShown";

    struct Parts {
        platform::UserNotificationCenter* notifications = nullptr;
        /// Opens the helper's standard defaults (only when needed); none: the helper's suite in the app group.
        std::function<std::shared_ptr<platform::DefaultsSuite>()> openDefaults;
    };

    explicit NoTrayNotice(Parts parts, QObject* parent = nullptr);

    /// The desktop has no tray: tells the person, unless told before.
    void trayMissing();
    /// The desktop has a tray: a later session without one tells again.
    void trayPresent();

signals:
    /// After trayMissing's work ended: `told` when the notification was handed to the notification server's
    /// center (tests).
    void finished(bool told);

private:
    platform::DefaultsSuite* defaults();

    Parts m_parts;
    std::shared_ptr<platform::DefaultsSuite> m_defaults;
};

} // namespace tw::helper
