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

#include <QDBusConnection>
#include <QObject>
#include <QPoint>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>

class QDBusServiceWatcher;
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

    /// "MenuBarIcon" at `height` pixels high, its width following the drawing's aspect ratio.
    static QPixmap menuBarIcon(int height, qreal devicePixelRatio = 1.0);
    /// Where a panel of `size` goes for a pointer at `at` on a screen whose available area is `screen`.
    static QPoint panelPosition(QPoint at, QSize size, QRect screen);

signals:
    /// The icon was made and shown.
    void iconCreated();

private:
    void createIcon(const char* why);

    QQuickWindow& m_panel;
    QDBusConnection m_bus;
    std::chrono::milliseconds m_fallbackDelay;
    QDBusServiceWatcher* m_watcher = nullptr;
    QTimer* m_fallback = nullptr;
    QSystemTrayIcon* m_icon = nullptr;
    bool m_panelHadFocus = false;
};

} // namespace tw::helper
