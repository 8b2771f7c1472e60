import QtQuick
import QtQuick.Controls
import Tarnwick.Theme

// The "log" window: a log view in a window that cannot be made smaller than 500 x 350. "Done", Escape and
// Ctrl+W close it.
ApplicationWindow {
    id: window
    property var logs
    property bool canExport: true
    property alias view: content

    title: qsTr("Log")
    width: 720
    height: 480
    minimumWidth: 500
    minimumHeight: 350
    color: ThemeManager.colors.windowBackground
    Component.onCompleted: ThemeManager.applyPalette(window)

    LogView {
        id: content
        anchors.fill: parent
        logs: window.logs
        canExport: window.canExport
        onDismiss: window.close()
    }
    Shortcut { sequences: [StandardKey.Close, "Escape"]; onActivated: window.close() }
}
