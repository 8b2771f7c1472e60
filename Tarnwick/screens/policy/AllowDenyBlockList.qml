import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring
import Tarnwick.Policy

// The rows of a block in a rounded frame, under the column titles: the entry, and under "Managed" its tick box
// or, for an entry the user cannot remove, its lock. Rows are disabled while the administrator locks the list.
Rectangle {
    id: frame
    property AllowDenyBlock block
    readonly property alias view: rows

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
            Layout.preferredHeight: 36
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            spacing: 0
            Label {
                Layout.preferredWidth: (frame.width - 18) * 0.9
                text: frame.block ? qsTranslate("Localizable", frame.block.columnTitle) : ""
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
            reuseItems: true
            boundsBehavior: Flickable.StopAtBounds
            model: frame.block ? frame.block.rows : null
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            delegate: BlockRow {
                required property int index
                required property var model
                objectName: "row_" + index
                value: model.value
                displayValue: model.displayValue
                isLocked: model.isLocked
                width: ListView.view.width - 8
                x: 4
                enabled: !frame.block.isManaged
                opacity: enabled ? 1 : 0.6
                isSelected: frame.block.selectionRevision >= 0 && frame.block.isSelected(value)
                onSelectionChange: frame.block.toggle(value)
            }
        }
    }
}
