#include "Tarnwick/screens/monitoring/AppControl.h"

#include "Tarnwick/control/BlockEvent.h"
#include "Tarnwick/control/ClientXPC.h"
#include "Tarnwick/control/ExtensionManager.h"
#include "Tarnwick/control/Firewall.h"

#include <QJSEngine>

namespace tw::app {

AppControl* AppControl::create(QQmlEngine*, QJSEngine*) {
    auto* control = new AppControl();
    QJSEngine::setObjectOwnership(control, QJSEngine::JavaScriptOwnership);
    return control;
}

QObject* AppControl::installer() const {
    QObject* object = &ExtensionManager::shared();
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

void AppControl::takeClientXPC() { ClientXPC::shared(); }

void AppControl::tutorialClosed() {
    ExtensionManager& installer = ExtensionManager::shared();
    if (!installer.extensionInstalled()) installer.activateExtension();
}

} // namespace tw::app
