/*
 * Gives an engine what the screens' QML needs to resolve its imports and image URLs.
 */
#include "Tarnwick/screens/theme/ScreensEngine.h"

#include "Tarnwick/screens/theme/ThemeManager.h"

#include <QQmlEngine>

namespace tw::app {

void setUpScreensEngine(QQmlEngine& engine) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    ThemeManager::installImageProviders(engine);
}

} // namespace tw::app
