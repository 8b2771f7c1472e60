import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

// The alert panel's filter: a borderless menu button that reads "All" or the chosen type, and a menu of "All"
// and the fourteen types, the chosen one ticked.
Item {
    id: filter
    property var vm
    /// Chooses a type (its raw value, -1 for all); the panel keeps its place around it.
    signal choose(int type)
    readonly property alias menu: menu

    function openMenu() { menu.popup(button, 0, button.height) }

    implicitHeight: button.implicitHeight + 20
    implicitWidth: button.implicitWidth + 20

    component CheckedItem: MenuItem {
        id: entry
        property bool ticked: false
        contentItem: RowLayout {
            spacing: 8
            Label {
                text: entry.text
                textFormat: Text.PlainText
                Layout.fillWidth: true
                color: entry.highlighted ? entry.palette.highlightedText : entry.palette.windowText
            }
            AssetImage {
                visible: entry.ticked
                Layout.preferredWidth: 14
                Layout.preferredHeight: 14
                name: "checkmark"
                tint: entry.highlighted ? entry.palette.highlightedText : entry.palette.windowText
                Accessible.name: qsTr("Selected")
            }
        }
        Accessible.checkable: true
        Accessible.checked: ticked
    }

    ToolButton {
        id: button
        objectName: "filterButton"
        x: 10
        y: 10
        flat: true
        Accessible.name: qsTr("Filter: %1").arg(label.text)
        contentItem: RowLayout {
            spacing: 4
            AssetImage {
                Layout.preferredWidth: 16
                Layout.preferredHeight: 16
                name: "line.3.horizontal.decrease.circle"
                tint: ThemeManager.colors.label
                Accessible.ignored: true
            }
            Label {
                id: label
                objectName: "filterLabel"
                text: filter.vm && filter.vm.selectedThreatType >= 0 ? filter.vm.selectedTitle : qsTr("All")
                font.pixelSize: Fonts.subheadline
                color: ThemeManager.colors.label
            }
        }
        onClicked: filter.openMenu()
    }

    Menu {
        id: menu
        objectName: "filterMenu"
        CheckedItem {
            objectName: "filterAll"
            text: qsTr("All")
            ticked: filter.vm ? filter.vm.selectedThreatType < 0 : true
            onTriggered: filter.choose(-1)
        }
        Instantiator {
            model: filter.vm ? filter.vm.filterOptions : []
            delegate: CheckedItem {
                required property var modelData
                text: modelData.title
                ticked: filter.vm.selectedThreatType === modelData.type
                onTriggered: filter.choose(modelData.type)
            }
            onObjectAdded: (index, object) => menu.insertItem(index + 1, object)
            onObjectRemoved: (index, object) => menu.removeItem(object)
        }
    }
}
