import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring
import Tarnwick.Policy

// Add and Remove under a block's rows, and "Centrally Managed" while the administrator locks the list. Remove
// stays usable under the lock for what was ticked before it: the removal leaves managed entries alone.
RowLayout {
    id: actions
    property AllowDenyBlock block
    readonly property alias addButton: addButton
    readonly property alias removeButton: removeButton
    signal removeRequested()

    spacing: 8
    Layout.margins: 12

    Item { Layout.preferredWidth: 8 }
    TWIconButton {
        id: addButton
        objectName: "addButton"
        title: qsTranslate("Localizable", "Add")
        iconName: "plus"
        isDisabled: actions.block ? actions.block.isManaged : true
        onCallBack: actions.block.openAddDialog()
    }
    TWIconButton {
        id: removeButton
        objectName: "removeButton"
        title: qsTranslate("Localizable", "Remove")
        iconName: "trash"
        isDisabled: !actions.block || actions.block.selectedCount === 0
        onCallBack: actions.removeRequested()
    }
    Item { Layout.fillWidth: true; Layout.preferredHeight: 44 }
    Label {
        objectName: "managedLabel"
        visible: actions.block ? actions.block.isManaged : false
        text: qsTranslate("Localizable", "Centrally Managed")
        textFormat: Text.PlainText
        color: ThemeManager.colors.secondary
        Layout.rightMargin: 16
    }
}
