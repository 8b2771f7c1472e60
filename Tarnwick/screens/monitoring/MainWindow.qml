import QtQuick
import QtQuick.Controls
import Tarnwick.Theme
import Tarnwick.Monitoring

// The "main_application" window: the app's name as title, MainApp as content. Ctrl+Q quits the app.
ApplicationWindow {
    id: window
    objectName: "main_application"
    readonly property alias mainApp: mainApp

    title: Qt.application.name
    width: 1280
    height: 800
    minimumWidth: 800
    minimumHeight: 560
    color: ThemeManager.colors.windowBackground
    Component.onCompleted: ThemeManager.applyPalette(window)

    MainApp {
        id: mainApp
        anchors.fill: parent
    }

    Shortcut { sequences: [StandardKey.Quit]; context: Qt.ApplicationShortcut; onActivated: Qt.quit() }
}
