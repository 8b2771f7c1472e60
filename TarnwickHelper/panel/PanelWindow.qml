import QtQuick
import QtQuick.Controls
import Tarnwick.Theme

// The frameless window that holds the panel. It closes when it loses the focus, on Escape, and when the panel
// asks to be dismissed.
Window {
    id: window
    property alias statusManager: panel.statusManager
    property alias helperApp: panel.helperApp
    property alias panel: panel
    /// Whether it was active since it was last shown: losing the focus only counts after having had it.
    property bool wasActive: false

    objectName: "helperPanel"
    title: "Tarnwick Helper"
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: 200
    height: panel.implicitHeight
    color: ThemeManager.colors.windowBackground
    Component.onCompleted: ThemeManager.applyPalette(window)

    function dismiss() { window.close() }

    onVisibleChanged: wasActive = false
    onActiveChanged: {
        if (active) wasActive = true
        else if (wasActive && visible) dismiss()
    }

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
