import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring
import Tarnwick.Policy

// The country picker: every country not blocked yet, narrowed by the search, one of them picked; Confirm blocks
// it, Dismiss (or Escape) leaves everything as it was. Open while the geofence model's `dialogVisible`.
Dialog {
    id: dialog
    property GeofenceViewModel vm
    readonly property alias countries: countries
    readonly property alias list: list
    readonly property alias search: searchHeader

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(450, Math.max(350, parent ? parent.width * 0.5 : 350))
    height: Math.min(600, Math.max(450, parent ? parent.height * 0.8 : 450))
    modal: true
    closePolicy: Popup.CloseOnEscape
    padding: 16

    readonly property bool shown: vm ? vm.dialogVisible : false
    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    onOpened: {
        countries.selection = ""
        searchHeader.field.forceActiveFocus()
    }
    onClosed: if (shown) countries.dismiss()

    CountryPicker {
        id: countries
        geofence: dialog.vm
    }

    contentItem: ColumnLayout {
        spacing: 0
        SearchHeaderView {
            id: searchHeader
            Layout.fillWidth: true
            vm: dialog.vm
            z: 1
            onAccepted: countries.confirm() // Return: the default button, once a country is picked
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: 8
            color: ThemeManager.colors.controlBackground
            border.width: 1
            border.color: ThemeManager.colors.separator
            clip: true
            ListView {
                id: list
                objectName: "countryList"
                anchors.fill: parent
                anchors.margins: 1
                clip: true
                reuseItems: true
                boundsBehavior: Flickable.StopAtBounds
                model: countries
                keyNavigationEnabled: true
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                delegate: GeofenceRow {
                    id: countryRow
                    required property int index
                    required property string code
                    required property string country
                    required property string flag
                    objectName: "country_" + code
                    width: ListView.view.width
                    isDialogRow: true
                    rowCode: code
                    rowCountry: country
                    rowFlag: flag
                    readonly property bool picked: countries.selection === code
                    Accessible.role: Accessible.ListItem
                    Accessible.name: country
                    Accessible.selected: picked
                    Rectangle {
                        anchors.fill: parent
                        z: -1
                        radius: 6
                        color: countryRow.picked ? Qt.alpha(ThemeManager.colors.AccentColor, 0.3) : "transparent"
                    }
                    TapHandler { onTapped: countries.selection = countryRow.code }
                }
            }
        }
        Item { Layout.preferredHeight: 20 }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 10
            TWMacButton {
                objectName: "dismissButton"
                title: qsTranslate("Localizable", "Dismiss")
                backgroundColor: ThemeManager.colors.color_navBackground
                foregroundColor: ThemeManager.colors.secondary
                onCallBack: countries.dismiss()
            }
            TWMacButton {
                objectName: "confirmButton"
                title: qsTranslate("Localizable", "Confirm")
                isDisabled: countries.selection === ""
                backgroundColor: ThemeManager.colors.color_navBackground
                foregroundColor: ThemeManager.colors.secondary
                onCallBack: countries.confirm()
            }
        }
    }
}
