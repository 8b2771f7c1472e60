import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

// The panel under the tray icon: whether the computer is protected, "Settings..." (opens the app), a divider and
// "Quit". `dismiss` asks whoever shows the panel to close it.
Item {
    id: root
    /// The helper's StatusManager.
    property QtObject statusManager
    /// The helper's entry: openMainApp() and quit().
    property QtObject helperApp
    property real iconSize: 18
    signal dismiss()

    implicitWidth: 200
    implicitHeight: column.implicitHeight

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 0

        ProtectedState {
            objectName: "protectedState"
            isProtected: root.statusManager ? root.statusManager.status : false
            iconSize: root.iconSize
            Layout.fillWidth: true
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 5
            spacing: 5
            MenuButton {
                id: settingsButton
                objectName: "settingsButton"
                title: "Settings..."
                Layout.fillWidth: true
                onClicked: {
                    root.dismiss()
                    if (root.helperApp) root.helperApp.openMainApp()
                }
            }
            Rectangle {
                objectName: "divider"
                Layout.fillWidth: true
                implicitHeight: 1
                color: ThemeManager.colors.separator
            }
            MenuButton {
                objectName: "quitButton"
                title: "Quit"
                Layout.fillWidth: true
                onClicked: if (root.helperApp) root.helperApp.quit()
            }
        }
    }
    Shortcut {
        sequences: ["Ctrl+Q"]
        context: Qt.WindowShortcut
        onActivated: if (root.helperApp) root.helperApp.quit()
    }
}
