import QtQuick
import QtQuick.Controls
import Tarnwick.Theme

// A sheet of the main window: a modal window over it (a sheet may be larger than the window it belongs to).
// Escape closes it; `closed` tells the owner, however it was closed.
ApplicationWindow {
    id: sheet
    property var owner
    signal dismissed()

    transientParent: owner
    modality: Qt.WindowModal
    flags: Qt.Dialog
    color: ThemeManager.colors.windowBackground
    visible: true
    x: owner ? owner.x + Math.round((owner.width - width) / 2) : 80
    y: owner ? owner.y + 40 : 80
    Component.onCompleted: ThemeManager.applyPalette(sheet)
    onClosing: dismissed()

    Shortcut { sequences: [StandardKey.Close, "Escape"]; onActivated: sheet.close() }

    // A hairline around the sheet, so it stands apart from the window under it on any desktop.
    Rectangle {
        parent: sheet.contentItem
        anchors.fill: parent
        z: 1000
        color: "transparent"
        border.width: 1
        border.color: ThemeManager.colors.separator
    }
}
