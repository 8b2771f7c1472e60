import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

// The shape that the dashboard's tiles share: the image on the leading side, the texts against the trailing
// edge, on the control background with rounded corners and a faint shadow.
Item {
    id: shell
    property string image
    property real fixedHeight: 160
    default property alias texts: textColumn.data

    implicitHeight: fixedHeight
    implicitWidth: 350

    Rectangle {
        id: shadow
        anchors.fill: card
        anchors.margins: -1
        radius: card.radius + 1
        color: Qt.rgba(0, 0, 0, ThemeManager.dark ? 0.5 : 0.33)
        opacity: 0.35
    }
    Rectangle {
        id: card
        anchors.fill: parent
        radius: 15
        color: ThemeManager.colors.controlBackground
        clip: true

        RowLayout {
            anchors.fill: parent
            anchors.margins: 15
            spacing: 8
            Item {
                Layout.fillHeight: true
                Layout.preferredWidth: height
                Layout.margins: 20
                // A one-colour icon (a template image) sits on a tile of its own, like the drawn icons.
                readonly property bool template: ThemeManager.isTemplate(shell.image)
                Rectangle {
                    visible: parent.template
                    anchors.fill: parent
                    radius: width * 0.22
                    color: ThemeManager.colors.color_navBackground
                }
                AssetImage {
                    anchors.centerIn: parent
                    width: parent.width * (parent.template ? 0.66 : 1)
                    height: width
                    name: shell.image
                    Accessible.ignored: true
                }
            }
            ColumnLayout {
                id: textColumn
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter | Qt.AlignRight
                spacing: 2
            }
        }
    }
}
