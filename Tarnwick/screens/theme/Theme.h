#pragma once

// A colour theme of the screens. The app has one, `Theme`, whose colours are the asset catalogue's; the
// interface lets a theme be exchanged as a whole.

#include "Tarnwick/screens/theme/ResourceBundleClass.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tw::app {

class ThemeProtocol : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(QString name READ name CONSTANT)
public:
    using QObject::QObject;
    virtual QString name() const = 0;
    /// The colour of a named role in a scheme; nothing when the theme has no such role.
    virtual std::optional<QColor> color(QStringView name, ColorScheme scheme) const = 0;
    /// Every role the theme names.
    virtual QStringList colorNames() const = 0;
};

/// The app's theme: the catalogue's colours.
class Theme : public ThemeProtocol {
    Q_OBJECT
    QML_ANONYMOUS
public:
    using ThemeProtocol::ThemeProtocol;
    QString name() const override { return QStringLiteral("Tarnwick"); }
    std::optional<QColor> color(QStringView name, ColorScheme scheme) const override {
        return ResourceBundleClass::shared().color(name, scheme);
    }
    QStringList colorNames() const override { return ResourceBundleClass::shared().colorNames(); }
};

} // namespace tw::app
