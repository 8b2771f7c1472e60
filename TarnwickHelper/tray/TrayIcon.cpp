/*
 * Makes a tray icon once there is a sign that a tray can show it, and opens or closes a panel
 * window from it. start() sets up a timer, a bus watch and a one-time query, which all lead to
 * createIcon(), where the first to arrive wins. From then on a click places the panel with
 * panelPosition(), and a loss of focus closes it. The colour scheme is stored apart from the icon,
 * so it can be set before or after the icon exists.
 */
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
        // The flag tells a panel that lost the focus from one that has not received it yet;
        // without it, a change before the first activation could close a panel just opened.
        if (m_panel.isActive()) {
            m_panelHadFocus = true;
        } else if (m_panelHadFocus && m_panel.isVisible()) {
            m_panelHadFocus = false;
            m_panel.close();
        }
    });
}

TrayIcon::~TrayIcon() {
    // The icon is made without a parent, so it is deleted here.
    delete m_icon;
}

void TrayIcon::start() {
    if (m_watcher || m_icon) return;
    m_fallback = new QTimer(this);
    m_fallback->setSingleShot(true);
    connect(m_fallback, &QTimer::timeout, this, [this] { createIcon("no status notifier watcher appeared", false); });
    m_fallback->start(m_fallbackDelay);

    if (!m_bus.isConnected()) return; // only the fallback can make the icon
    // The watch is set up before the query below, so a watcher that registers in between is not
    // missed. If both report it, createIcon() ignores the second.
    m_watcher = new QDBusServiceWatcher(QString::fromLatin1(kStatusNotifierWatcher), m_bus,
                                        QDBusServiceWatcher::WatchForRegistration, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this,
            [this] { createIcon("the status notifier watcher is on the bus", true); });
    // It may be there already: asked without waiting.
    auto* pending = new QDBusPendingCallWatcher(
        m_bus.interface()->asyncCall(QStringLiteral("NameHasOwner"), QString::fromLatin1(kStatusNotifierWatcher)),
        this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        QDBusPendingReply<bool> reply = *call;
        call->deleteLater();
        if (reply.isValid() && reply.value()) createIcon("the status notifier watcher is on the bus", true);
    });
}

void TrayIcon::setColorScheme(platform::ColorScheme scheme) {
    if (scheme == m_scheme) return;
    m_scheme = scheme;
    if (m_icon) m_icon->setIcon(drawnIcon());
}

QIcon TrayIcon::drawnIcon() const {
    QIcon icon;
    for (int height : {18, 36})
        icon.addPixmap(menuBarIcon(height, 1.0, m_scheme));
    return icon;
}

void TrayIcon::createIcon(const char* why, bool watcherSeen) {
    if (m_icon) return;
    if (m_fallback) m_fallback->stop();
    // Later triggers are cut off here. A query already under way may still answer, which the check
    // at the top catches.
    if (m_watcher) m_watcher->disconnect(this);
    helperLogger().info("Helper: Showing the tray icon (%{public}s)", why);

    m_icon = new QSystemTrayIcon(drawnIcon());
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
    // Qt looks for the tray when the icon is made: a status notifier host, else an XEmbed tray of the display.
    const bool available = watcherSeen || QSystemTrayIcon::isSystemTrayAvailable();
    if (!available)
        helperLogger().notice("Helper: This desktop shows no tray icons (no status notifier watcher, no XEmbed tray)");
    emit trayAvailable(available);
}

void TrayIcon::openPanel(QPoint at) {
    QScreen* screen = QGuiApplication::screenAt(at);
    if (!screen) screen = QGuiApplication::primaryScreen();
    // With no screen at all, the area is a rectangle of the panel's size at the pointer, which
    // puts the panel's top-left corner exactly there.
    const QRect area = screen ? screen->availableGeometry() : QRect(at, m_panel.size());
    // A panel closed by a click on the icon can leave the flag set, so each opening starts afresh.
    m_panelHadFocus = false;
    m_panel.setPosition(panelPosition(at, m_panel.size(), area));
    m_panel.show();
    m_panel.raise();
    m_panel.requestActivate();
}

QColor TrayIcon::glyphColor(platform::ColorScheme scheme) {
    return scheme == platform::ColorScheme::dark ? QColor(0xff, 0xff, 0xff) : QColor(0x1f, 0x23, 0x28);
}

QColor TrayIcon::edgeColor(platform::ColorScheme scheme) {
    return glyphColor(scheme == platform::ColorScheme::dark ? platform::ColorScheme::light
                                                            : platform::ColorScheme::dark);
}

QPixmap TrayIcon::menuBarIcon(int height, qreal devicePixelRatio, platform::ColorScheme scheme) {
    QSvgRenderer renderer{QString::fromLatin1(kIconResource)};
    // An invalid size counts as 1 by 1, giving a square. A 20 by 24 drawing at height 18 becomes
    // round(18 * 20 / 24) = 15 wide.
    const QSize drawing = renderer.defaultSize().isValid() ? renderer.defaultSize() : QSize(1, 1);
    const int width = std::max(1, int(std::lround(height * double(drawing.width()) / drawing.height())));
    const QSize pixels = QSize(width, height) * devicePixelRatio;

    // The drawing as a shape in one colour.
    const auto shape = [&renderer, pixels](const QColor& color) {
        QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        // SourceIn keeps the alpha of what was drawn and takes the colour from the fill, so soft
        // edges stay soft.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
        return image;
    };
    // The shape in the scheme's text colour over a thin edge of the other one: a panel need not follow the
    // desktop's scheme (some are dark in a light desktop), and the edge keeps the shield visible there too.
    const int edge = std::max(1, int(std::lround(pixels.height() / 18.0)));
    const QImage outline = shape(edgeColor(scheme));
    QPixmap pixmap(pixels);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        // Stamps the outline at the offsets of a roughly round brush. At 18 pixels edge is 1 and
        // all nine offsets pass (1 + 1 <= 2); at 36 edge is 2 and the four corners drop out (4 + 4
        // > 6), leaving 21.
        for (int dy = -edge; dy <= edge; ++dy)
            for (int dx = -edge; dx <= edge; ++dx)
                if (dx * dx + dy * dy <= edge * edge + edge) painter.drawImage(QPoint(dx, dy), outline);
        painter.drawImage(QPoint(0, 0), shape(glyphColor(scheme)));
    }
    // Set last, since a painter on a pixmap with a ratio would scale the pixel coordinates used
    // above.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QPoint TrayIcon::panelPosition(QPoint at, QSize size, QRect screen) {
    // Below the pointer when there is room (a panel at the top), above it otherwise (a panel at the bottom).
    int x = at.x() - size.width() / 2;
    // QRect::bottom() is top + height - 1, hence the + 1. On a 1920 by 1040 area at the origin, a
    // 320 by 400 panel for a pointer at (1900, 1035) would end at 1435, so it goes above, to y =
    // 635.
    int y = at.y() + size.height() <= screen.bottom() + 1 ? at.y() : at.y() - size.height();
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires; a panel larger than the area starts at its left or top edge. In the example x
    // moves from 1740 to 1600.
    x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - size.width()));
    y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height()));
    return {x, y};
}

} // namespace tw::helper
