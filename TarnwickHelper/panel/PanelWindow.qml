import QtQuick
import QtQuick.Controls
import Tarnwick.Theme

// The frameless window that holds the panel. It closes on Escape and when the panel asks to be dismissed; the
// tray closes it when it loses the focus.
Window {
    id: window
    property alias statusManager: panel.statusManager
    property alias helperApp: panel.helperApp
    property alias panel: panel

    objectName: "helperPanel"
    title: "Tarnwick Helper"
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: 200
    height: panel.implicitHeight
    color: ThemeManager.colors.windowBackground
    Component.onCompleted: ThemeManager.applyPalette(window)

    function dismiss() { window.close() }


    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.color: ThemeManager.colors.separator
        z: 1
    }
    WindowBarStyle {
        id: panel
        anchors.fill: parent
        onDismiss: window.dismiss()
    }
    Shortcut { sequences: ["Escape"]; onActivated: window.dismiss() }
}
