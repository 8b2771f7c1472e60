#pragma once

// The helper's icon in the desktop's tray and the panel it opens.
//
// Qt decides once per process, at the tray's first use, whether the desktop has a StatusNotifierItem host: an icon
// made before the panel's org.kde.StatusNotifierWatcher is on the session bus never shows. So nothing of the tray
// is touched until that name has an owner, or until the fallback delay has passed (desktops that only have an
// XEmbed tray). Once made, Qt registers the item again whenever the watcher comes back.
//
// The panel opens at the pointer, inside its screen (a StatusNotifierItem host tells no icon geometry), on a
// click or a context-menu request, and closes when it loses the focus.
//
// The icon is drawn for the desktop's colour scheme (dark on light, white on dark) with a thin edge of the other
// colour, so that it shows on a panel of either kind; it is drawn again when the scheme changes.

#include "platform/appearance/DesktopAppearance.h"

#include <QColor>
#include <QDBusConnection>
#include <QObject>
#include <QPoint>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>

class QDBusServiceWatcher;
class QIcon;
class QQmlEngine;
class QQuickWindow;
class QSystemTrayIcon;
class QTimer;

namespace tw::helper {

inline constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

class TrayIcon : public QObject {
    Q_OBJECT

public:
    /// `panel` is the window the icon opens (it stays the caller's).
    TrayIcon(QQuickWindow& panel, QDBusConnection sessionBus, std::chrono::milliseconds fallbackDelay,
             QObject* parent = nullptr);
    ~TrayIcon() override;

    /// Begins waiting for the watcher (the icon appears once it is there, or after the fallback delay).
    void start();
    /// The icon, once made.
    QSystemTrayIcon* icon() const { return m_icon; }

    /// Opens the panel with its top-left corner near `at`, moved so that it lies inside the screen there.
    void openPanel(QPoint at);

    /// Draws the icon for a desktop in `scheme` from now on.
    void setColorScheme(platform::ColorScheme scheme);

    /// "MenuBarIcon" at `height` pixels high, its width following the drawing's aspect ratio, for a desktop in
    /// `scheme`: the glyph in glyphColor over an edge in edgeColor.
    static QPixmap menuBarIcon(int height, qreal devicePixelRatio = 1.0,
                               platform::ColorScheme scheme = platform::ColorScheme::dark);
    static QColor glyphColor(platform::ColorScheme scheme);
    static QColor edgeColor(platform::ColorScheme scheme);
    /// Where a panel of `size` goes for a pointer at `at` on a screen whose available area is `screen`.
    static QPoint panelPosition(QPoint at, QSize size, QRect screen);

signals:
    /// The icon was made and shown.
    void iconCreated();
    /// Once the icon was made: whether the desktop has a tray to show it in (a status notifier host, or an XEmbed
    /// tray). Without one the icon appears only if a tray comes later.
    void trayAvailable(bool available);

private:
    void createIcon(const char* why, bool watcherSeen);
    QIcon drawnIcon() const;

    QQuickWindow& m_panel;
    QDBusConnection m_bus;
    std::chrono::milliseconds m_fallbackDelay;
    QDBusServiceWatcher* m_watcher = nullptr;
    QTimer* m_fallback = nullptr;
    QSystemTrayIcon* m_icon = nullptr;
    bool m_panelHadFocus = false;
    platform::ColorScheme m_scheme = platform::ColorScheme::dark;
};

} // namespace tw::helper
