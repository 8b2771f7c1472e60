#pragma once

// The theme that reaches every screen: the selected theme, the desktop's light or dark scheme, and the
// catalogue's colours and images by name. One instance lives as long as the app; QML reaches it as the
// singleton `ThemeManager`.
//
// In QML:
//   color: ThemeManager.colors.AlertColor                     // follows the scheme live
//   source: ThemeManager.symbol("bell", ThemeManager.colors.AlertContent)
//   source: ThemeManager.image("Set_Advert")                  // template images get the label colour
// A name the catalogue lacks draws a clear colour or an empty image and is logged once.

#include "Tarnwick/screens/theme/Theme.h"

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QQmlPropertyMap>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QQmlEngine;
class QJSEngine;

namespace tw::app {

class ThemeManager : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(tw::app::ThemeProtocol* selectedTheme READ selectedTheme NOTIFY selectedThemeChanged)
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
    Q_PROPERTY(QQmlPropertyMap* colors READ colors CONSTANT)
public:
    /// Follows `appearance` (owned by the caller, outliving this object); without one, a DesktopAppearance
    /// of its own on the session bus.
    explicit ThemeManager(platform::DesktopAppearance* appearance = nullptr, QObject* parent = nullptr);
    ~ThemeManager() override;

    /// The app's instance: the one handed to setShared, else one made on first use.
    static ThemeManager* shared();
    static void setShared(ThemeManager* manager);
    /// The QML singleton: the shared instance, owned by C++.
    static ThemeManager* create(QQmlEngine* engine, QJSEngine*);

    /// Adds the "asset" and "symbol" image providers to an engine (each engine that shows the screens).
    static void installImageProviders(QQmlEngine& engine);

    ThemeProtocol* selectedTheme() const { return m_theme.get(); }
    /// Takes the theme; every colour is published again.
    void setSelectedTheme(std::unique_ptr<ThemeProtocol> theme);

    bool dark() const { return m_scheme == ColorScheme::dark; }
    ColorScheme scheme() const { return m_scheme; }
    QQmlPropertyMap* colors() const { return m_colors; }

    /// The named colour in the current scheme; transparent when the theme lacks it.
    Q_INVOKABLE QColor color(const QString& name) const;
    /// The image source of a catalogue image: full-colour drawings as they are, template images tinted with
    /// `tint` (the label colour when it is not valid). An empty url for an empty name.
    Q_INVOKABLE QUrl image(const QString& name, const QColor& tint = QColor()) const;
    /// Whether the catalogue draws the image in one colour that the screen chooses.
    Q_INVOKABLE bool isTemplate(const QString& name) const;
    /// The image source of a template image or symbol tinted with `tint`.
    Q_INVOKABLE QUrl symbol(const QString& name, const QColor& tint) const;

    /// Gives a window (or control) the theme's palette for Qt Quick Controls, now and after every change of
    /// scheme: `Component.onCompleted: ThemeManager.applyPalette(this)` in each window.
    Q_INVOKABLE void applyPalette(QObject* target);
    /// The palette of the current scheme.
    QPalette palette() const;

signals:
    void selectedThemeChanged();
    void darkChanged();

private:
    void setScheme(ColorScheme scheme);
    void publishColors();
    void applyPalettes();
    static void applyPaletteTo(QObject* target, const QPalette& palette);

    std::unique_ptr<platform::DesktopAppearance> m_ownAppearance;
    platform::DesktopAppearance* m_appearance = nullptr;
    std::unique_ptr<ThemeProtocol> m_theme;
    ColorScheme m_scheme = ColorScheme::light;
    QQmlPropertyMap* m_colors = nullptr;
    QList<QPointer<QObject>> m_paletteTargets;
};

} // namespace tw::app
