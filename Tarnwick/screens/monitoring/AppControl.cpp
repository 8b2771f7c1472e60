/*
 * Hands the process-wide control objects to QML and starts the extension's activation once the
 * guide closes. The wrapper belongs to the JavaScript engine, while the shared objects behind it
 * stay owned by C++.
 */
#include "Tarnwick/screens/monitoring/AppControl.h"

#include "Tarnwick/control/BlockEvent.h"
#include "Tarnwick/control/ClientXPC.h"
#include "Tarnwick/control/ExtensionManager.h"
#include "Tarnwick/control/Firewall.h"

#include <QJSEngine>

#include <pwd.h>
#include <unistd.h>

namespace tw::app {

AppControl* AppControl::create(QQmlEngine*, QJSEngine*) {
    auto* control = new AppControl();
    QJSEngine::setObjectOwnership(control, QJSEngine::JavaScriptOwnership);
    return control;
}

QObject* AppControl::installer() const {
    QObject* object = &ExtensionManager::shared();
    // Explicit C++ ownership keeps the engine's garbage collector from deleting an object the rest
    // of the program still uses.
    QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
    return object;
}

QObject* AppControl::firewall() const {
    QObject* object = &Firewall::shared();
    QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
    return object;
}

QObject* AppControl::blockEvents() const {
    QObject* object = &BlockEvent::shared();
    QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
    return object;
}

QString AppControl::userName() const {
    // getpwuid returns null when the user has no entry, hence the fallback to USER; its result may
    // be overwritten by later calls, so the name is copied at once.
    if (const passwd* entry = getpwuid(getuid())) return QString::fromLocal8Bit(entry->pw_name);
    return QString::fromLocal8Bit(qgetenv("USER"));
}

void AppControl::takeClientXPC() { ClientXPC::shared(); }

void AppControl::tutorialClosed() {
    ExtensionManager& installer = ExtensionManager::shared();
    if (installer.extensionInstalled()) return;
    // Emitted before the activation call, so directly connected slots run first.
    emit activationRequested();
    installer.activateExtension();
}

} // namespace tw::app
