import QtQuick
import QtQuick.Controls
import Tarnwick.Theme
import Tarnwick.Monitoring

// The "about" window: "About " and the app's name; as large as its content, never smaller.
ApplicationWindow {
    id: window
    property alias info: content.info

    title: qsTr("About %1").arg(content.info.appName)
    width: content.implicitWidth
    height: content.implicitHeight
    minimumWidth: content.implicitWidth
    minimumHeight: content.implicitHeight
    color: ThemeManager.colors.windowBackground
    Component.onCompleted: ThemeManager.applyPalette(window)

    AboutView {
        id: content
        anchors.fill: parent
    }
    Shortcut { sequences: [StandardKey.Close, "Escape"]; onActivated: window.close() }
}
