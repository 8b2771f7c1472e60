#pragma once

// The dashboard grid's geometry from the width it is given: tile height by width band, and as many columns of
// at least 350 points as fit with 15 points between them and 15 points of padding on each side.

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tw::app {

class DashboardLayout : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    static constexpr double kMinimumColumnWidth = 350;
    static constexpr double kSpacing = 15;
    static constexpr double kPadding = 15;

    using QObject::QObject;
    static DashboardLayout* create(QQmlEngine*, QJSEngine*) { return new DashboardLayout(); }

    /// 160 below 1000 points, 180 below 1400, 200 below 1800, 220 from 1800.
    Q_INVOKABLE static double tileHeight(double width);
    /// At least one.
    Q_INVOKABLE static int columnCount(double width);
    /// The width of one column when `width` is shared out.
    Q_INVOKABLE static double columnWidth(double width);
};

} // namespace tw::app
