import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

// One blocked connection in the alert panel: its type, then a labelled row for each field it has. Host
// names, processes and addresses come from the network and are shown as plain text, elided in the middle with
// the whole value in a tooltip.
Item {
    id: item
    required property string title
    required property string imageName
    required property string date
    required property var host
    required property var process
    required property var address
    required property var port

    implicitHeight: column.implicitHeight + 16
    implicitWidth: 300

    component FieldRow: RowLayout {
        id: field
        property string label
        property string value
        Layout.fillWidth: true
        spacing: 5
        Label {
            text: field.label
            font.pixelSize: Fonts.subheadline
            color: ThemeManager.colors.AlertHead
        }
        Label {
            id: valueText
            Layout.fillWidth: true
            text: field.value
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            font.pixelSize: Fonts.subheadline
            color: ThemeManager.colors.AlertText
            HoverHandler { id: hover }
            ToolTip.visible: hover.hovered && valueText.truncated
            ToolTip.text: field.value
            ToolTip.delay: 500
        }
    }

    ColumnLayout {
        id: column
        x: 8 + 16
        y: 8
        width: item.width - 16 - 32
        spacing: 4

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            AssetImage {
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
                name: item.imageName
                Accessible.ignored: true
            }
            Label {
                Layout.fillWidth: true
                text: item.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: Fonts.title3
                color: ThemeManager.colors.AlertText
            }
        }
        FieldRow { label: qsTr("Date:"); value: item.date }
        FieldRow { visible: item.host !== undefined; label: qsTr("Host:"); value: item.host ?? "" }
        FieldRow { visible: item.process !== undefined; label: qsTr("Process:"); value: item.process ?? "" }
        FieldRow { visible: item.address !== undefined; label: qsTr("Address:"); value: item.address ?? "" }
        FieldRow { visible: item.port !== undefined; label: qsTr("Port:"); value: item.port ?? "" }
    }
}
