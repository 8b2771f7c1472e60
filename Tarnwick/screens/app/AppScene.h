#pragma once

// The main app's scene: the app's control objects and stores in the app's order, the XPC client's hooks into
// them, the app entry's start-up sequence and the main window. The program starts through startApp; the
// screenshot tool, the screen tests and the frame benchmarks bring up the objects alone (startAppObjects).

#include "Tarnwick/control/ClientXPC.h"

#include <QUrl>

#include <functional>
#include <memory>

class QQmlEngine;

namespace tw::app {

class TarnwickApp;
class ThemeManager;

/// Makes the theme (the shared ThemeManager), the filter control, the extension manager and the event log
/// service, sets the XPC client's hooks (the client itself comes up with the main window) and has the screen
/// modules register their screens. Call once, on the main thread, after the QGuiApplication.
void startAppObjects();

/// Where the screen modules plug their detail screens in (ScreenModules.cpp); called by startAppObjects, before
/// any window is built.
void registerScreenModules();

/// The scene step of the program's start: the scenes are built in `engine`, the "log" window shows the app's log
/// store, and the main window opens. Whether it did.
bool openAppScenes(QQmlEngine& engine, TarnwickApp& app);

/// What the XPC client hands on of the extension's reports: the event log service, the filter control and the
/// stores (the map's store among them), each called on the main thread.
ClientXPC::Hooks appClientHooks();

/// The program's start: startAppObjects, then the app entry's start-up sequence over the system's parts with the
/// map's store and the cloud work, whose scene step has `buildWindows` make the windows. The launch handling runs
/// once the event loop turns and the quit line when it ends. Call once, on the main thread, after the
/// QGuiApplication; keep the app for the life of the program.
std::unique_ptr<TarnwickApp> startApp(const std::function<void(TarnwickApp&)>& buildWindows);

/// The QML file of the "main_application" window (for those that build it without the program's scenes).
QUrl mainWindowSource();

} // namespace tw::app
