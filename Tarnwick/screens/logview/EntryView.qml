import QtQuick
import QtQuick.Controls
import Tarnwick.Theme

// The log text: one row per item, shown as it is (never read as markup), selectable for copying.
Rectangle {
    id: entryView
    property var items: []

    radius: 10
    color: ThemeManager.colors.controlBackground
    border.color: ThemeManager.colors.separator
    clip: true

    ListView {
        id: list
        objectName: "entryList"
        anchors.fill: parent
        anchors.margins: 8
        model: entryView.items
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }
        flickableDirection: Flickable.AutoFlickIfNeeded
        contentWidth: Math.max(width, contentItem.childrenRect.width)
        delegate: TextEdit {
            required property string modelData
            width: Math.max(list.width, implicitWidth)
            text: modelData
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            persistentSelection: true
            font.family: "monospace"
            font.pixelSize: Fonts.caption
            color: ThemeManager.colors.label
            selectionColor: ThemeManager.colors.AccentColor
            selectedTextColor: "black"
        }
    }
}
