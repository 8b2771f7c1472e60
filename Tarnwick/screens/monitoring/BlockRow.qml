import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

// One row of an allow or deny list: the entry's text in nine tenths of the width and, in the last tenth,
// the tick box that selects it for removal, or the lock of an entry the user cannot remove. A name typed in
// another script shows so; its tooltip gives the ASCII form the filter compares.
Item {
    id: row
    property string value
    property string displayValue: value
    property bool isLocked: false
    property bool isSelected: false
    signal selectionChange()

    implicitHeight: 30
    implicitWidth: 300

    RowLayout {
        anchors.fill: parent
        anchors.margins: 4
        spacing: 0

        Label {
            id: valueText
            objectName: "valueText"
            Layout.preferredWidth: (row.width - 8) * 0.9
            Layout.fillHeight: true
            verticalAlignment: Text.AlignVCenter
            text: row.displayValue
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            color: ThemeManager.colors.color_onBackground_mac
            HoverHandler { id: valueHover }
            ToolTip.visible: valueHover.hovered && (valueText.truncated || row.displayValue !== row.value)
            ToolTip.text: row.displayValue !== row.value ? row.displayValue + " (" + row.value + ")" : row.value
        }
        Item {
            Layout.preferredWidth: (row.width - 8) * 0.1
            Layout.fillHeight: true
            Checkbox {
                anchors.centerIn: parent
                visible: !row.isLocked
                isChecked: row.isSelected
                onTapped: row.selectionChange()
            }
            AssetImage {
                anchors.centerIn: parent
                visible: row.isLocked
                width: 18
                height: 18
                name: "tw_lock"
                Accessible.name: qsTr("Managed entry")
            }
        }
    }
}
