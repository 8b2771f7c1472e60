#pragma once

// The app's control objects as the screens reach them (QML singleton `AppControl`): the extension manager
// (the screens' `installer`), the filter control, and the XPC client, which the main window takes on its first
// build so that the client starts following the filter configuration.

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tw::app {

class ExtensionManager;
class Firewall;

class AppControl : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QObject* installer READ installer CONSTANT)
    Q_PROPERTY(QObject* firewall READ firewall CONSTANT)
    /// The shared block list; its `blockType` is the category the events sheet lists.
    Q_PROPERTY(QObject* blockEvents READ blockEvents CONSTANT)
    /// The login name of the user running the app (the one an administrator adds to the group "tarnwick").
    Q_PROPERTY(QString userName READ userName CONSTANT)
public:
    using QObject::QObject;
    static AppControl* create(QQmlEngine*, QJSEngine*);

    QObject* installer() const;
    QObject* firewall() const;
    QObject* blockEvents() const;
    QString userName() const;

    /// Brings up the app's XPC client (created on first use; it then connects whenever the filter is enabled).
    Q_INVOKABLE void takeClientXPC();
    /// The installation guide went away: unless the extension was found installed, activate it.
    Q_INVOKABLE void tutorialClosed();

signals:
    /// The installation guide's closing asked for the extension's activation.
    void activationRequested();
};

} // namespace tw::app
