import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring
import Tarnwick.Policy

// One block of a list screen: its header, its rows and its actions, with the add dialog and the confirmation of
// a removal.
Item {
    id: view
    property AllowDenyBlock block
    readonly property alias list: blockList
    readonly property alias actions: actions
    readonly property alias entryDialog: entryDialog
    readonly property alias confirmDialog: confirmDialog

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        AllowDenyHeader {
            Layout.fillWidth: true
            block: view.block
        }
        AllowDenyBlockList {
            id: blockList
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            block: view.block
        }
        AllowDenyActions {
            id: actions
            Layout.fillWidth: true
            block: view.block
            onRemoveRequested: confirmDialog.open()
        }
    }

    DomainEntryDialog {
        id: entryDialog
        vm: view.block ? view.block.viewModel : null
        domains: view.block ? view.block.domains : true
        shown: view.block ? view.block.showingDialog : false
    }

    ConfirmDeleteDialog {
        id: confirmDialog
        onConfirmed: view.block.removeSelected()
    }
}
