import QtQuick
import Tarnwick.Theme

// The main window's alert panel: 300 points wide while shown, no width while hidden (its model keeps
// following the event log either way).
Rectangle {
    id: bar
    property bool panelVisible: false
    property var vm
    readonly property alias alertView: alertView

    implicitWidth: panelVisible ? 300 : 0
    color: ThemeManager.colors.AlertColor
    clip: true

    // A hairline along the panel's edge, so it stands apart from the detail screen in both schemes.
    Rectangle {
        width: 1
        height: parent.height
        color: ThemeManager.colors.separator
    }
    AlertView {
        id: alertView
        anchors.fill: parent
        visible: bar.panelVisible
        vm: bar.vm
    }
}
