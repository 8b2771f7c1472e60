import QtQuick
import QtQuick.Controls
import Tarnwick.Theme
import Tarnwick.App
import Tarnwick.Updates

// The main window's menus: the application menu (About, Quit) and "Window", which lists the app's declared
// windows and opens them.
MenuBar {
    id: bar
    readonly property alias applicationMenu: applicationMenu
    readonly property alias windowMenu: windowMenu

    Menu {
        id: applicationMenu
        objectName: "applicationMenu"
        title: Qt.application.name
        MenuItem {
            objectName: "aboutItem"
            text: qsTr("About %1").arg(Qt.application.name)
            onTriggered: Scenes.openWindow("about")
        }
        CheckForUpdatesView {}
        MenuSeparator {}
        MenuItem {
            objectName: "quitItem"
            text: qsTr("Quit %1").arg(Qt.application.name)
            // Ctrl+Q is the window's application-wide shortcut; the item only shows it.
            contentItem: Item {
                implicitWidth: quitText.implicitWidth + 24 + quitKey.implicitWidth
                implicitHeight: quitText.implicitHeight
                Label {
                    id: quitText
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Quit %1").arg(Qt.application.name)
                    textFormat: Text.PlainText
                }
                Label {
                    id: quitKey
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Ctrl+Q"
                    textFormat: Text.PlainText
                    color: ThemeManager.colors.secondary
                }
            }
            onTriggered: Qt.quit()
        }
    }
    Menu {
        id: windowMenu
        objectName: "windowMenu"
        title: qsTr("Window")
        MenuItem {
            objectName: "logItem"
            text: qsTr("Log")
            onTriggered: Scenes.openWindow("log")
        }
        MenuItem {
            objectName: "installingItem"
            text: qsTr("Installing")
            onTriggered: Scenes.openWindow("installing")
        }
    }
}
