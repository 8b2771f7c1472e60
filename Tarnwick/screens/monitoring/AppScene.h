#pragma once

// The main app's scene as this first program builds it: the app's control objects and stores in the app's
// order, the XPC client's hooks into them, and the main window. The program, the screenshot tool and the frame
// benchmarks all start the app through it.

#include <QUrl>

class QQmlEngine;

namespace tw::app {

class ThemeManager;

/// Makes the theme (the shared ThemeManager), the filter control, the extension manager and the event log
/// service, and sets the XPC client's hooks (the client itself comes up with the main window). Call once, on
/// the main thread, after the QGuiApplication.
void startAppObjects();

/// The QML file of the "main_application" window.
QUrl mainWindowSource();

} // namespace tw::app
