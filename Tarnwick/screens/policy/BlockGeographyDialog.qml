import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring
import Tarnwick.Policy

// The country picker: every country not blocked yet, narrowed by the search, one of them picked; Confirm blocks
// it, Dismiss (or Escape) leaves everything as it was. Open while the geofence model's `dialogVisible`.
//
// From the keyboard: the arrows move the current row (framed) from the search field or the list, Space in the
// list picks it, Return picks it and Return again confirms; Tab goes on to the list and the buttons.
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
        resetCurrent()
        searchHeader.field.forceActiveFocus()
    }
    onClosed: if (shown) countries.dismiss()

    // After the rows changed, the keyboard starts from the picked country, or the first.
    function resetCurrent() { list.currentIndex = countries.preferredRow() }
    function activateCurrent() { countries.activate(list.currentIndex) }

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
            onEdited: dialog.resetCurrent()
            onAccepted: dialog.activateCurrent()
            onMoved: steps => {
                if (list.count === 0) return
                list.currentIndex = Math.max(0, Math.min(list.count - 1, list.currentIndex + steps))
            }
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
                activeFocusOnTab: true
                highlightMoveDuration: 0
                Accessible.role: Accessible.List
                Accessible.name: qsTranslate("Localizable", "Countries")
                onCurrentIndexChanged: if (currentIndex >= 0) positionViewAtIndex(currentIndex, ListView.Contain)
                Keys.onSpacePressed: countries.pick(currentIndex)
                Keys.onReturnPressed: dialog.activateCurrent()
                Keys.onEnterPressed: dialog.activateCurrent()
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
                    readonly property bool current: ListView.isCurrentItem
                    Accessible.role: Accessible.ListItem
                    Accessible.name: country
                    Accessible.selected: picked
                    Accessible.focused: current && list.activeFocus
                    Rectangle {
                        objectName: "rowBackground"
                        anchors.fill: parent
                        anchors.margins: 1
                        z: -1
                        radius: 6
                        color: countryRow.picked ? Qt.alpha(ThemeManager.colors.AccentColor, 0.3) : "transparent"
                        // The row the keys act on.
                        border.width: countryRow.current ? 2 : 0
                        border.color: ThemeManager.colors.AccentColor
                    }
                    TapHandler {
                        onTapped: {
                            list.currentIndex = countryRow.index
                            countries.selection = countryRow.code
                        }
                    }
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
                Keys.onReturnPressed: countries.dismiss()
                Keys.onEnterPressed: countries.dismiss()
            }
            TWMacButton {
                objectName: "confirmButton"
                title: qsTranslate("Localizable", "Confirm")
                isDisabled: countries.selection === ""
                backgroundColor: ThemeManager.colors.color_navBackground
                foregroundColor: ThemeManager.colors.secondary
                onCallBack: countries.confirm()
                Keys.onReturnPressed: countries.confirm()
                Keys.onEnterPressed: countries.confirm()
            }
        }
    }
}
