import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring
import Tarnwick.Policy

// The feature settings: one switch per filter feature, by title. A switch shows what the store holds, so a
// change the store does not take springs back; a feature the console switched on cannot be switched off.
DetailScreen {
    id: screen
    objectName: "settingsView"
    property SettingsViewModel vm: SettingsViewModel {}
    readonly property alias rows: sortedRows
    readonly property alias list: list

    SettingsRows {
        id: sortedRows
        viewModel: screen.vm
    }

    Rectangle {
        anchors.fill: parent
        anchors.margins: 16
        radius: 10
        color: ThemeManager.colors.controlBackground
        border.width: 1
        border.color: ThemeManager.colors.separator
        clip: true

        ListView {
            id: list
            objectName: "settingsList"
            anchors.fill: parent
            anchors.margins: 1
            clip: true
            model: sortedRows
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            header: Label {
                objectName: "sectionHeader"
                width: ListView.view.width
                padding: 14
                text: qsTranslate("Localizable", "Core Protection")
                textFormat: Text.PlainText
                font.pixelSize: 18
                color: ThemeManager.dark ? "white" : "black"
            }
            delegate: Column {
                id: rowItem
                required property int index
                required property string image
                required property string title
                required property string desc
                required property bool value
                required property bool isSwitchDisabled
                width: ListView.view.width
                CustomSwitch {
                    objectName: "switchRow_" + rowItem.index
                    width: parent.width
                    image: rowItem.image
                    title: rowItem.title
                    desc: rowItem.desc
                    switchState: rowItem.value
                    isSwitchDisabled: rowItem.isSwitchDisabled
                    onToggled: value => sortedRows.setSwitch(rowItem.index, value)
                }
                Rectangle {
                    width: parent.width - 28
                    x: 14
                    height: 1
                    color: ThemeManager.colors.separator
                    visible: rowItem.index < list.count - 1
                }
            }
        }
    }
}
