#pragma once

// The desktop's light or dark preference, followed live.
//
// Where it comes from, first found wins:
//  1. TARNWICK_COLOR_SCHEME=light|dark (tests, screenshots): fixed for the life of the process;
//  2. the settings portal on the session bus (org.freedesktop.portal.Settings, namespace
//     "org.freedesktop.appearance", key "color-scheme": 1 prefers dark, 2 prefers light), read once
//     asynchronously and then followed through its SettingChanged signal;
//  3. the lightness of the platform's window colour, as the application palette held it when this object was
//     made (also while the portal says "no preference").
// The main thread never waits on the bus: until the portal answers, the palette decides.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QVariant>

#include <optional>

namespace tw::platform {

enum class ColorScheme { light, dark };

class DesktopAppearance : public QObject {
    Q_OBJECT
public:
    enum class Source { environment, portal, palette };

    /// The environment variable that fixes the scheme.
    static constexpr const char* kSchemeEnv = "TARNWICK_COLOR_SCHEME";

    /// Follows the portal on `bus` (the session bus unless a test hands in its own).
    explicit DesktopAppearance(const QDBusConnection& bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

    ColorScheme scheme() const { return m_scheme; }
    bool dark() const { return m_scheme == ColorScheme::dark; }
    /// Which of the three sources decides at the moment.
    Source source() const { return m_source; }

    /// The portal's value of "color-scheme" as a preference: dark, light, or nothing (no preference or a value
    /// this program does not know). Accepts the value bare or wrapped once or twice in a variant.
    static std::optional<ColorScheme> schemeFromPortalValue(const QVariant& value);

signals:
    void schemeChanged(tw::platform::ColorScheme scheme);

private slots:
    void onSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

private:
    void readPortal();
    void applyPortalValue(const QVariant& value);
    void setScheme(ColorScheme scheme, Source source);

    QDBusConnection m_bus;
    ColorScheme m_paletteScheme = ColorScheme::light;
    ColorScheme m_scheme = ColorScheme::light;
    Source m_source = Source::palette;
};

} // namespace tw::platform
