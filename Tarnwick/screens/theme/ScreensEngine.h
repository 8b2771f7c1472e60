#pragma once

class QQmlEngine;

namespace tw::app {

/// Readies an engine to show the screens: the import path of the program's QML modules ("qrc:/qt/qml") and
/// the theme's image providers. Every engine that loads a screen calls it once, before loading.
void setUpScreensEngine(QQmlEngine& engine);

} // namespace tw::app
