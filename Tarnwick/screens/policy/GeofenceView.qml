import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring
import Tarnwick.Policy

// The blocked countries: their flags and names by name, a lock on those the console set, Add (the country
// picker) and Remove for the ticked ones, and "Centrally Managed" while the administrator locks the list.
DetailScreen {
    id: screen
    objectName: "geofenceView"
    property GeofenceViewModel vm: GeofenceViewModel {}
    readonly property alias list: rows
    readonly property alias addButton: addButton
    readonly property alias removeButton: removeButton
    readonly property alias picker: picker
    readonly property alias confirmDialog: confirmDialog

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        GeoViewHeader { Layout.fillWidth: true }

        Rectangle {
            id: frame
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            radius: 10
            color: ThemeManager.colors.controlBackground
            border.width: 1
            border.color: ThemeManager.colors.separator
            clip: true

            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 1
                spacing: 0
                RowLayout {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 40
                    Layout.leftMargin: 8
                    Layout.rightMargin: 8
                    spacing: 0
                    Label {
                        Layout.preferredWidth: (frame.width - 18) * 0.9
                        text: qsTranslate("Localizable", "Country")
                        textFormat: Text.PlainText
                        font.bold: true
                        color: ThemeManager.colors.secondary
                    }
                    Label {
                        Layout.preferredWidth: (frame.width - 18) * 0.1
                        horizontalAlignment: Text.AlignHCenter
                        text: qsTranslate("Localizable", "Managed")
                        textFormat: Text.PlainText
                        font.bold: true
                        color: ThemeManager.colors.secondary
                    }
                }
                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 1
                    color: ThemeManager.colors.separator
                }
                ListView {
                    id: rows
                    objectName: "rows"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    model: screen.vm.geofenceItems
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                    delegate: GeofenceRow {
                        required property int index
                        required property string code
                        required property string country
                        required property string flag
                        required property bool isLocked
                        objectName: "row_" + index
                        width: ListView.view.width - 8
                        x: 4
                        enabled: !screen.vm.isLocked
                        opacity: enabled ? 1 : 0.6
                        rowCode: code
                        rowCountry: country
                        rowFlag: flag
                        rowLocked: isLocked
                        selectable: true
                        isSelected: screen.vm.selectionRevision >= 0 && screen.vm.isSelected(code)
                        onSelectionChange: screen.vm.toggle(code)
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 8
            Item { Layout.preferredWidth: 8 }
            TWIconButton {
                id: addButton
                objectName: "addButton"
                title: qsTranslate("Localizable", "Add")
                iconName: "plus"
                isDisabled: screen.vm.isLocked
                onCallBack: screen.vm.dialogVisible = true
            }
            TWIconButton {
                id: removeButton
                objectName: "removeButton"
                title: qsTranslate("Localizable", "Remove")
                iconName: "trash"
                isDisabled: screen.vm.selectedCount === 0
                onCallBack: confirmDialog.open()
            }
            Item { Layout.fillWidth: true; Layout.preferredHeight: 44 }
            Label {
                objectName: "managedLabel"
                visible: screen.vm.isLocked
                text: qsTranslate("Localizable", "Centrally Managed")
                textFormat: Text.PlainText
                color: ThemeManager.colors.secondary
                Layout.rightMargin: 16
            }
        }
    }

    BlockGeographyDialog {
        id: picker
        vm: screen.vm
    }

    ConfirmDeleteDialog {
        id: confirmDialog
        onConfirmed: screen.vm.removeSelected()
    }
}
