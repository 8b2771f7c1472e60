#include "TarnwickHelper/tray/TrayIcon.h"

#include "TarnwickHelper/core/HelperLogger.h"

#include <QCursor>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QQuickWindow>
#include <QScreen>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace tw::helper {

namespace {

constexpr const char* kIconResource = ":/tarnwick/assets/MenuBarIcon.svg";

} // namespace

TrayIcon::TrayIcon(QQuickWindow& panel, QDBusConnection sessionBus, std::chrono::milliseconds fallbackDelay,
                   QObject* parent)
    : QObject(parent), m_panel(panel), m_bus(std::move(sessionBus)), m_fallbackDelay(fallbackDelay) {
    // Closed when the focus goes elsewhere, once it had the focus since it was opened.
    connect(&m_panel, &QWindow::activeChanged, this, [this] {
        if (m_panel.isActive()) {
            m_panelHadFocus = true;
        } else if (m_panelHadFocus && m_panel.isVisible()) {
            m_panelHadFocus = false;
            m_panel.close();
        }
    });
}

TrayIcon::~TrayIcon() {
    delete m_icon;
}

void TrayIcon::start() {
    if (m_watcher || m_icon) return;
    m_fallback = new QTimer(this);
    m_fallback->setSingleShot(true);
    connect(m_fallback, &QTimer::timeout, this, [this] { createIcon("no status notifier watcher appeared"); });
    m_fallback->start(m_fallbackDelay);

    if (!m_bus.isConnected()) return; // only the fallback can make the icon
    m_watcher = new QDBusServiceWatcher(QString::fromLatin1(kStatusNotifierWatcher), m_bus,
                                        QDBusServiceWatcher::WatchForRegistration, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this,
            [this] { createIcon("the status notifier watcher is on the bus"); });
    // It may be there already: asked without waiting.
    auto* pending = new QDBusPendingCallWatcher(
        m_bus.interface()->asyncCall(QStringLiteral("NameHasOwner"), QString::fromLatin1(kStatusNotifierWatcher)),
        this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        QDBusPendingReply<bool> reply = *call;
        call->deleteLater();
        if (reply.isValid() && reply.value()) createIcon("the status notifier watcher is on the bus");
    });
}

void TrayIcon::createIcon(const char* why) {
    if (m_icon) return;
    if (m_fallback) m_fallback->stop();
    if (m_watcher) m_watcher->disconnect(this);
    helperLogger().info("Helper: Showing the tray icon (%{public}s)", why);

    QIcon icon;
    for (int height : {18, 36})
        icon.addPixmap(menuBarIcon(height));
    m_icon = new QSystemTrayIcon(icon);
    m_icon->setToolTip(QStringLiteral("Tarnwick"));
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::Context) return;
        if (m_panel.isVisible()) {
            m_panel.close();
            return;
        }
        openPanel(QCursor::pos());
    });
    m_icon->show();
    emit iconCreated();
}

void TrayIcon::openPanel(QPoint at) {
    QScreen* screen = QGuiApplication::screenAt(at);
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(at, m_panel.size());
    m_panelHadFocus = false;
    m_panel.setPosition(panelPosition(at, m_panel.size(), area));
    m_panel.show();
    m_panel.raise();
    m_panel.requestActivate();
}

QPixmap TrayIcon::menuBarIcon(int height, qreal devicePixelRatio) {
    QSvgRenderer renderer{QString::fromLatin1(kIconResource)};
    const QSize drawing = renderer.defaultSize().isValid() ? renderer.defaultSize() : QSize(1, 1);
    const int width = std::max(1, int(std::lround(height * double(drawing.width()) / drawing.height())));
    QPixmap pixmap(QSize(width, height) * devicePixelRatio);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        renderer.render(&painter);
        // A template drawing: shown in white, as tray icons are on most panels.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), Qt::white);
    }
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QPoint TrayIcon::panelPosition(QPoint at, QSize size, QRect screen) {
    // Below the pointer when there is room (a panel at the top), above it otherwise (a panel at the bottom).
    int x = at.x() - size.width() / 2;
    int y = at.y() + size.height() <= screen.bottom() + 1 ? at.y() : at.y() - size.height();
    x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - size.width()));
    y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height()));
    return {x, y};
}

} // namespace tw::helper
