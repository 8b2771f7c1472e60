import QtQuick
import QtQuick.Layouts
import Tarnwick.Theme

// The coloured bar at the top of the panel: a shield on green with "Protected", or a dotted lock on red with
// "Unprotected", in white.
Item {
    id: root
    property bool isProtected: false
    property real iconSize: 18

    implicitWidth: bar.implicitWidth + 10
    implicitHeight: bar.implicitHeight + 10

    Rectangle {
        id: bar
        objectName: "statusBar"
        anchors.fill: parent
        anchors.margins: 5
        radius: 5
        color: root.isProtected ? ThemeManager.colors.ProtectedBackground : ThemeManager.colors.UnprotectedBackground
        implicitWidth: row.implicitWidth + 10
        implicitHeight: row.implicitHeight + 10

        RowLayout {
            id: row
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 5
            spacing: 0
            AssetImage {
                objectName: "statusSymbol"
                name: root.isProtected ? "lock.shield" : "lock.circle.dotted"
                tint: "white"
                Layout.preferredWidth: root.iconSize
                Layout.preferredHeight: root.iconSize
                Accessible.name: label.text
            }
            Text {
                id: label
                objectName: "statusLabel"
                text: root.isProtected ? "Protected" : "Unprotected"
                textFormat: Text.PlainText
                color: "white"
                font.weight: Font.DemiBold
                leftPadding: 5
                rightPadding: 5
            }
        }
    }
}
