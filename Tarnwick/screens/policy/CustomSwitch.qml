import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

// One feature: its icon, title and description, and its switch. The switch always shows `switchState`; a
// click reports the wanted position with `toggled` and returns to `switchState` until the store answers.
Item {
    id: row
    property string image
    property string title
    property string desc
    property bool switchState: false
    property bool isSwitchDisabled: false
    readonly property alias control: toggle
    signal toggled(bool value)

    implicitHeight: Math.max(40, texts.implicitHeight) + 24
    implicitWidth: 500

    RowLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10

        AssetImage {
            name: row.image
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            Layout.alignment: Qt.AlignVCenter
            Accessible.ignored: true
        }
        ColumnLayout {
            id: texts
            Layout.fillWidth: true
            spacing: 5
            Label {
                objectName: "title"
                Layout.fillWidth: true
                text: row.title
                textFormat: Text.PlainText
                font.pixelSize: 18
                font.bold: true
                elide: Text.ElideRight
                color: ThemeManager.colors.label
            }
            Label {
                objectName: "desc"
                Layout.fillWidth: true
                text: row.desc
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                color: ThemeManager.colors.secondary
            }
        }
        Switch {
            id: toggle
            objectName: "switch"
            Layout.maximumWidth: 100
            Layout.leftMargin: 5
            checked: row.switchState
            enabled: !row.isSwitchDisabled
            palette.highlight: ThemeManager.colors.color_primary
            // A switch the console holds on reads as such at a glance.
            opacity: enabled ? 1 : 0.45
            Accessible.name: row.title
            onToggled: {
                const wanted = checked
                checked = Qt.binding(() => row.switchState)
                row.toggled(wanted)
            }
        }
    }
}
