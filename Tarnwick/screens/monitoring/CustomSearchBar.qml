import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

// The events sheet's search field, with a grey cross that clears it while it holds text.
Rectangle {
    id: bar
    property alias text: field.text
    readonly property alias field: field

    implicitWidth: row.implicitWidth + 12
    implicitHeight: row.implicitHeight + 12
    radius: 6
    color: ThemeManager.colors.controlBackground

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 6
        spacing: 4
        TextField {
            id: field
            objectName: "searchField"
            Layout.preferredWidth: 200
            placeholderText: qsTr("Search")
            selectByMouse: true
            Accessible.name: qsTr("Search")
        }
        ToolButton {
            objectName: "clearSearch"
            visible: field.text.length > 0
            flat: true
            padding: 2
            Accessible.name: qsTr("Clear search")
            contentItem: Item {
                implicitWidth: 16
                implicitHeight: 16
                AssetImage { anchors.fill: parent; name: "xmark.circle.fill"; tint: ThemeManager.colors.gray }
            }
            onClicked: field.text = ""
        }
    }
}
