import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring

// One country: its flag and name and, on the geofence screen, the tick box that selects it for removal or the
// lock of a country the console set. The picker shows the flag and the name only.
Item {
    id: row
    property bool isDialogRow: false
    property string rowCode
    property string rowCountry
    property string rowFlag
    property bool rowLocked: false
    property bool selectable: false
    property bool isSelected: false
    signal selectionChange()

    implicitHeight: 40
    implicitWidth: 300

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 8

        RowLayout {
            Layout.preferredWidth: (row.width - 16) * 0.9
            Layout.maximumWidth: (row.width - 16) * 0.9
            Layout.fillHeight: true
            spacing: 10
            Text {
                objectName: "flag"
                text: row.rowFlag
                textFormat: Text.PlainText
                font.family: "Noto Color Emoji"
                font.pixelSize: 22
                Accessible.ignored: true
            }
            Label {
                objectName: "country"
                Layout.fillWidth: true
                text: row.rowCountry
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: ThemeManager.colors.color_onBackground_mac
            }
        }
        Item {
            Layout.preferredWidth: (row.width - 16) * 0.1
            Layout.fillHeight: true
            visible: !row.isDialogRow
            AssetImage {
                objectName: "lock"
                anchors.centerIn: parent
                visible: row.rowLocked
                width: 18
                height: 18
                name: "tw_lock"
                Accessible.name: qsTranslate("Localizable", "Managed entry")
            }
            Checkbox {
                objectName: "checkbox"
                anchors.centerIn: parent
                visible: !row.rowLocked && row.selectable
                isChecked: row.isSelected
                Accessible.name: row.rowCountry
                onTapped: row.selectionChange()
            }
        }
    }
}
