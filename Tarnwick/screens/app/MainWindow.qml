import QtQuick
import QtQuick.Controls
import Tarnwick.Theme
import Tarnwick.Monitoring
import Tarnwick.App

// The "main_application" window: the app's name as title, the app's menus, MainApp as content. Closing it quits
// the app (the filter and the helper keep running); Ctrl+Q quits from any of the app's windows.
ApplicationWindow {
    id: window
    objectName: "main_application"
    readonly property alias mainApp: mainApp

    title: Qt.application.name
    width: 1280
    height: 800
    minimumWidth: 800
    minimumHeight: 600
    color: ThemeManager.colors.windowBackground
    Component.onCompleted: ThemeManager.applyPalette(window)
    onClosing: Qt.quit()

    menuBar: AppMenuBar {}

    MainApp {
        id: mainApp
        anchors.fill: parent
    }

    Shortcut { sequences: [StandardKey.Quit]; context: Qt.ApplicationShortcut; onActivated: Qt.quit() }
}
