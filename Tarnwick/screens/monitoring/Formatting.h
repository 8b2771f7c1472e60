#pragma once

// Number formats that the screens show, for QML.

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tw::app {

class Formatting : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    static Formatting* create(QQmlEngine*, QJSEngine*) { return new Formatting(); }

    /// Below 1000 the plain number; then one truncated decimal and "K", "M" or "B" ("1.9K", "2.5M").
    Q_INVOKABLE static QString abbreviateNumber(qint64 n);
};

} // namespace tw::app
