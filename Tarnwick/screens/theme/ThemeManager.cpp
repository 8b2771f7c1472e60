/*
 * Turns the selected theme and the current scheme into a property map that QML binds to, a palette
 * for widgets and Quick Controls, and image URLs for the providers to draw. A change of theme or
 * scheme takes one path: store the new value, publish the colours, apply the palettes, then emit
 * the signal, so that a handler finds everything up to date. Windows join in through
 * applyPalette() and are held weakly, as is the shared instance.
 */
#include "Tarnwick/screens/theme/ThemeManager.h"

#include "Tarnwick/screens/theme/AssetImageProvider.h"

#include <QGuiApplication>
#include <QJSEngine>
#include <QPalette>
#include <QPointer>
#include <QQmlEngine>
#include <QUrlQuery>

namespace tw::app {
namespace {

// Becomes null when the manager is destroyed, so it never dangles; it does not own the manager.
QPointer<ThemeManager> g_shared;

} // namespace

ThemeManager::ThemeManager(platform::DesktopAppearance* appearance, QObject* parent)
    : QObject(parent), m_theme(std::make_unique<Theme>()), m_colors(new QQmlPropertyMap(this)) {
    if (!appearance) {
        m_ownAppearance = std::make_unique<platform::DesktopAppearance>();
        appearance = m_ownAppearance.get();
    }
    m_appearance = appearance;
    // The scheme must be read before the colours are published and the palettes applied, as both
    // steps depend on it. This first pass emits no signal.
    m_scheme = appearance->scheme();
    connect(appearance, &platform::DesktopAppearance::schemeChanged, this, &ThemeManager::setScheme);
    publishColors();
    applyPalettes();
}

ThemeManager::~ThemeManager() {
    // Cleared here because the QPointer would reset itself only in the QObject destructor, and
    // until then shared() could hand out a half-destroyed manager. Another instance's registration
    // is left alone.
    if (g_shared == this) g_shared = nullptr;
}

ThemeManager* ThemeManager::shared() {
    if (!g_shared) {
        // Made on first use when the program did not hand one in; it lives with the application object.
        g_shared = new ThemeManager(nullptr, QCoreApplication::instance());
    }
    return g_shared;
}

// Takes no ownership. An instance that shared() made earlier is not deleted, and code that holds
// it keeps using it, so call this before the first use.
void ThemeManager::setShared(ThemeManager* manager) { g_shared = manager; }

ThemeManager* ThemeManager::create(QQmlEngine* engine, QJSEngine*) {
    ThemeManager* manager = shared();
    // Without this the QML engine would own the singleton and delete it with itself, while C++
    // code or another engine may still use it.
    QJSEngine::setObjectOwnership(manager, QJSEngine::CppOwnership);
    if (engine) installImageProviders(*engine);
    return manager;
}

void ThemeManager::installImageProviders(QQmlEngine& engine) {
    // An engine can come here twice, through setUpScreensEngine() and through create(). The check
    // keeps the provider already installed; the engine owns those it is given.
    if (!engine.imageProvider(QStringLiteral("asset")))
        engine.addImageProvider(QStringLiteral("asset"), new AssetImageProvider(AssetImageProvider::Mode::asset));
    if (!engine.imageProvider(QStringLiteral("symbol")))
        engine.addImageProvider(QStringLiteral("symbol"), new AssetImageProvider(AssetImageProvider::Mode::symbol));
}

void ThemeManager::setSelectedTheme(std::unique_ptr<ThemeProtocol> theme) {
    // A null theme is ignored, so m_theme is never empty and the other methods use it without a
    // check.
    if (!theme || theme.get() == m_theme.get()) return;
    m_theme = std::move(theme);
    publishColors();
    applyPalettes();
    emit selectedThemeChanged();
}

void ThemeManager::setScheme(ColorScheme scheme) {
    if (scheme == m_scheme) return;
    m_scheme = scheme;
    publishColors();
    applyPalettes();
    emit darkChanged();
}

void ThemeManager::publishColors() {
    for (const QString& name : m_theme->colorNames()) {
        const QColor value = m_theme->color(name, m_scheme).value_or(QColor(Qt::transparent));
        // Only differing values are written: "white" is the same in both schemes, so a scheme
        // change leaves it alone. The contains() test is for a theme that returns an invalid
        // colour: a missing key also reads as invalid, and the name would otherwise never be
        // inserted.
        if (m_colors->value(name).value<QColor>() != value || !m_colors->contains(name)) {
            m_colors->insert(name, QVariant::fromValue(value));
        }
    }
}

QPalette ThemeManager::palette() const {
    auto c = [this](const char* name) { return color(QString::fromLatin1(name)); };
    QPalette p;
    p.setColor(QPalette::Window, c("windowBackground"));
    p.setColor(QPalette::WindowText, c("label"));
    p.setColor(QPalette::Base, c("controlBackground"));
    p.setColor(QPalette::AlternateBase, c("AlertColor"));
    p.setColor(QPalette::Text, c("label"));
    p.setColor(QPalette::PlaceholderText, c("secondary"));
    p.setColor(QPalette::Button, c("controlButton"));
    p.setColor(QPalette::ButtonText, c("label"));
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::ToolTipBase, c("controlBackground"));
    p.setColor(QPalette::ToolTipText, c("label"));
    p.setColor(QPalette::Highlight, c("AccentColor"));
    p.setColor(QPalette::HighlightedText, Qt::black);
    p.setColor(QPalette::Link, c("blue"));
    p.setColor(QPalette::LinkVisited, c("blue"));
    p.setColor(QPalette::Light, c("controlLight"));
    p.setColor(QPalette::Midlight, c("controlMidlight"));
    p.setColor(QPalette::Mid, c("separator"));
    p.setColor(QPalette::Dark, c("controlDark"));
    p.setColor(QPalette::Shadow, c("controlShadow"));
    // setColor() without a group fills all groups, so the disabled text colours must be set after
    // the general ones or they would be overwritten.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, c("gray"));
    }
    return p;
}

void ThemeManager::applyPalette(QObject* target) {
    if (!target) return;
    // Destroyed targets have turned into null pointers and are dropped here. A target that
    // registers again gets the palette again but is listed once.
    m_paletteTargets.removeAll(nullptr);
    if (!m_paletteTargets.contains(target)) m_paletteTargets.append(target);
    applyPaletteTo(target, palette());
}

// Widgets read the application palette; Qt Quick Controls read the palette of their window or control,
// which is set role by role on its QML palette object.
void ThemeManager::applyPalettes() {
    const QPalette p = palette();
    // A program with a plain QCoreApplication, or with none, has no application palette to set.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) QGuiApplication::setPalette(p);
    m_paletteTargets.removeAll(nullptr);
    for (const auto& target : std::as_const(m_paletteTargets)) applyPaletteTo(target, p);
}

void ThemeManager::applyPaletteTo(QObject* target, const QPalette& p) {
    auto* quickPalette = target->property("palette").value<QObject*>();
    // A target without a palette object in its "palette" property is passed over silently.
    if (!quickPalette) return;
    // The names are the QML palette's property names. A role added to palette() must be listed
    // here too, or these targets are not given it.
    static constexpr std::pair<const char*, QPalette::ColorRole> kRoles[] = {
        {"window", QPalette::Window},
        {"windowText", QPalette::WindowText},
        {"base", QPalette::Base},
        {"alternateBase", QPalette::AlternateBase},
        {"text", QPalette::Text},
        {"placeholderText", QPalette::PlaceholderText},
        {"button", QPalette::Button},
        {"buttonText", QPalette::ButtonText},
        {"brightText", QPalette::BrightText},
        {"toolTipBase", QPalette::ToolTipBase},
        {"toolTipText", QPalette::ToolTipText},
        {"highlight", QPalette::Highlight},
        {"highlightedText", QPalette::HighlightedText},
        {"link", QPalette::Link},
        {"linkVisited", QPalette::LinkVisited},
        {"light", QPalette::Light},
        {"midlight", QPalette::Midlight},
        {"mid", QPalette::Mid},
        {"dark", QPalette::Dark},
        {"shadow", QPalette::Shadow},
    };
    for (const auto& [name, role] : kRoles) quickPalette->setProperty(name, p.color(QPalette::Active, role));
    if (auto* disabled = quickPalette->property("disabled").value<QObject*>()) {
        for (const auto& [name, role] : kRoles) disabled->setProperty(name, p.color(QPalette::Disabled, role));
    }
}

// A QML binding that calls this does not run again when the scheme changes, since a method call
// has no change signal; a binding that reads the colors map does.
QColor ThemeManager::color(const QString& name) const {
    return m_theme->color(name, m_scheme).value_or(QColor(Qt::transparent));
}

QUrl ThemeManager::image(const QString& name, const QColor& tint) const {
    if (name.isEmpty()) return {};
    const auto asset = ResourceBundleClass::shared().image(name);
    // Template images go to the symbol provider. A name the catalogue lacks still gets an "asset"
    // URL, which the provider answers with a transparent image.
    if (asset && asset->templateImage) return symbol(name, tint.isValid() ? tint : color(QStringLiteral("label")));
    QUrl url;
    url.setScheme(QStringLiteral("image"));
    url.setHost(QStringLiteral("asset"));
    url.setPath(QLatin1Char('/') + name);
    return url;
}

bool ThemeManager::isTemplate(const QString& name) const {
    if (name.isEmpty()) return false;
    const auto asset = ResourceBundleClass::shared().image(name);
    return asset && asset->templateImage;
}

// The name is not looked up here, so a full-colour drawing passed in would also be flattened to
// the tint.
QUrl ThemeManager::symbol(const QString& name, const QColor& tint) const {
    if (name.isEmpty()) return {};
    QUrl url;
    url.setScheme(QStringLiteral("image"));
    url.setHost(QStringLiteral("symbol"));
    url.setPath(QLatin1Char('/') + name);
    QUrlQuery query;
    // HexArgb keeps the alpha and puts it first, as AssetImageProvider::render() reads it: the
    // light label colour 0xFF1C1F23 becomes "#ff1c1f23".
    query.addQueryItem(QStringLiteral("color"), (tint.isValid() ? tint : QColor(Qt::black)).name(QColor::HexArgb));
    url.setQuery(query);
    return url;
}

} // namespace tw::app
