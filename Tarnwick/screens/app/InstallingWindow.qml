import QtQuick
import QtQuick.Controls
import Tarnwick.Theme
import Tarnwick.Monitoring

// The "installing" window: the installation guide from its first step. However it goes away (its "Close", the
// window's close button, Escape, Ctrl+W) the extension is activated unless it was found installed.
ApplicationWindow {
    id: window
    readonly property alias guide: guide

    title: qsTr("Installing")
    width: 420
    height: 580
    minimumWidth: 350
    minimumHeight: 450
    maximumWidth: 450
    maximumHeight: 600
    color: ThemeManager.colors.color_navBackground
    Component.onCompleted: ThemeManager.applyPalette(window)
    onClosing: AppControl.tutorialClosed()

    FilterTutorialDialog {
        id: guide
        anchors.fill: parent
        approvalNeeded: AppControl.installer.requiresApproval
        userName: AppControl.userName
        onCloseRequested: {
            AppControl.installer.showTutorialDialog = false
            window.close()
        }
    }
    Shortcut { sequences: [StandardKey.Close, "Escape"]; onActivated: window.close() }
}
