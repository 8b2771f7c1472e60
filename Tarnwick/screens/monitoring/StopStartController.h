#pragma once

// The start/stop button: what it shows for the protection state (title, colour, whether it can be pressed)
// and what a press does.
//
// Start (any state but protected) activates the extension. When the filter configuration is enabled already
// (the state reads unprotected only because an earlier failure left it so), activation returns at once without
// a state of its own; the state is then read again from the configuration, so the button does not stay on
// "Initializing.." until some later change.
//
// Stop sets the state to initializing, then switches the filter configuration off (or, when it is not enabled,
// goes straight to unprotected). A failed load or save leaves the filter on and the state protected. The filter
// manager's completions are handled on the main thread.

#include "Tarnwick/control/ExtensionManager.h"
#include "Tarnwick/control/Firewall.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace tw::app {

class StopStartController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title NOTIFY lookChanged)
    /// A colour name of the asset catalogue.
    Q_PROPERTY(QString colorName READ colorName NOTIFY lookChanged)
    Q_PROPERTY(bool disabled READ disabled NOTIFY lookChanged)
public:
    /// Drives the app's filter control, extension manager and filter manager.
    explicit StopStartController(QObject* parent = nullptr);
    StopStartController(Firewall& firewall, ExtensionManager& installer, platform::FilterManager& filterManager,
                        QObject* parent = nullptr);

    QString title() const { return m_title; }
    QString colorName() const { return m_colorName; }
    bool disabled() const { return m_disabled; }

    /// The button's action, for the state it shows now.
    Q_INVOKABLE void press();

signals:
    void lookChanged();

private:
    void updateLook();

    QPointer<Firewall> m_firewall;
    QPointer<ExtensionManager> m_installer;
    platform::FilterManager& m_filterManager;
    QString m_title;
    QString m_colorName;
    bool m_disabled = true;
};

} // namespace tw::app
