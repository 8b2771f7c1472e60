/*
 * Decides between light and dark from an environment variable, the desktop portal or the palette,
 * and signals when the answer changes. The constructor settles on a scheme at once, then
 * subscribes to the portal and sends an asynchronous read. The read's answer and later change
 * signals both pass through applyPortalValue, which decodes the value and hands the result to
 * setScheme. A scheme fixed by the environment ends construction early, so the portal is never
 * contacted.
 */
#include "platform/appearance/DesktopAppearance.h"

#include "platform/oslog/OSLog.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>

namespace tw::platform {
namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";

const oslog::Logger& appearanceLog() {
    static const oslog::Logger logger("com.tarnwick.macos.agent", "default");
    return logger;
}

ColorScheme schemeOfPalette() {
    // A palette needs a QGuiApplication. With no application object, or only a QCoreApplication,
    // the cast gives null and the scheme is light.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return ColorScheme::light;
    // Lightness runs from 0 to 255, so 127 counts as dark and 128 as light.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? ColorScheme::dark
                                                                                : ColorScheme::light;
}

} // namespace

DesktopAppearance::DesktopAppearance(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), m_bus(bus), m_paletteScheme(schemeOfPalette()) {
    // An unset variable reads as empty and falls through silently. Trimming and lowering make "
    // Dark " match "dark".
    const QByteArray fixed = qgetenv(kSchemeEnv).trimmed().toLower();
    if (fixed == "dark" || fixed == "light") {
        m_scheme = fixed == "dark" ? ColorScheme::dark : ColorScheme::light;
        m_source = Source::environment;
        return;
    }
    if (!fixed.isEmpty()) {
        appearanceLog().error("Appearance: %{public}s is neither light nor dark: following the desktop", fixed.toStdString());
    }
    // Assigned directly rather than through setScheme, so construction emits no signal; callers
    // read the first value from scheme().
    m_scheme = m_paletteScheme;
    m_source = Source::palette;
    if (!m_bus.isConnected()) return;
    // Subscribed before the read is sent, so a change made between the two is not missed.
    m_bus.connect(kPortalService, kPortalPath, kSettingsInterface, "SettingChanged", this,
                  SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    readPortal();
}

std::optional<ColorScheme> DesktopAppearance::schemeFromPortalValue(const QVariant& value) {
    QVariant v = value;
    // Read answers "v" holding the value, ReadOne the value itself; a wrapped variant may come either as a
    // QDBusVariant or, once demarshalled, as a QDBusArgument.
    for (int depth = 0; depth < 3; ++depth) {
        if (v.canConvert<QDBusVariant>() && v.metaType() == QMetaType::fromType<QDBusVariant>()) {
            v = v.value<QDBusVariant>().variant();
        } else if (v.metaType() == QMetaType::fromType<QDBusArgument>()) {
            const auto arg = v.value<QDBusArgument>();
            // Another kind of D-Bus argument, such as a structure, stays wrapped; toUInt then
            // fails and the result is no preference.
            if (arg.currentType() != QDBusArgument::VariantType) break;
            v = qdbus_cast<QDBusVariant>(arg).variant();
        } else {
            break;
        }
    }
    bool ok = false;
    const uint code = v.toUInt(&ok);
    if (!ok) return std::nullopt;
    // For a variant holding a variant holding 1, the loop peels both layers and this gives dark. A
    // 0, or any number above 2, falls through to nothing.
    if (code == 1) return ColorScheme::dark;
    if (code == 2) return ColorScheme::light;
    return std::nullopt;
}

void DesktopAppearance::readPortal() {
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, "Read");
    call << QString::fromLatin1(kAppearanceNamespace) << QString::fromLatin1(kColorSchemeKey);
    // Owned by this object, which is also the connection's context, so the callback cannot run
    // after the object is destroyed.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        // Deferred because the watcher is still emitting the signal that runs this callback.
        w->deleteLater();
        const QDBusPendingReply<QVariant> reply = *w;
        if (reply.isError()) {
            // No portal, or one without the appearance namespace: the palette keeps deciding.
            appearanceLog().info("Appearance: no desktop colour scheme (%{public}s): following the palette",
                                 reply.error().name().toStdString());
            return;
        }
        applyPortalValue(reply.argumentAt<0>());
    });
}

void DesktopAppearance::onSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value) {
    if (m_source == Source::environment) return;
    // The portal announces every changed setting through this one signal, so the others are
    // dropped here.
    if (nameSpace != QLatin1String(kAppearanceNamespace) || key != QLatin1String(kColorSchemeKey)) return;
    applyPortalValue(value.variant());
}

void DesktopAppearance::applyPortalValue(const QVariant& value) {
    if (m_source == Source::environment) return;
    if (const auto scheme = schemeFromPortalValue(value)) {
        setScheme(*scheme, Source::portal);
    } else {
        // Goes back to the palette scheme saved at construction. With a light palette, a portal
        // value of 1 followed by 0 gives dark, then light again.
        setScheme(m_paletteScheme, Source::palette);
    }
}

void DesktopAppearance::setScheme(ColorScheme scheme, Source source) {
    // Updated even when the scheme stays the same: a dark palette confirmed by a portal value of 1
    // changes source() but emits nothing.
    m_source = source;
    if (scheme == m_scheme) return;
    m_scheme = scheme;
    appearanceLog().info("Appearance: colour scheme %{public}s", scheme == ColorScheme::dark ? "dark" : "light");
    // Emitted last, so a slot that reads scheme() or source() sees the new state.
    emit schemeChanged(scheme);
}

} // namespace tw::platform
