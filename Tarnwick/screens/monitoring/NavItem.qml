import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

// One sidebar entry: its image over its label, centred in the whole row, which answers a click anywhere in
// it. The selected entry is drawn on the accent colour in black.
Rectangle {
    id: entry
    property string image
    property string label
    property int selection: -1
    property int currentSelection: -1
    signal activated(int selection)

    readonly property bool isSelected: currentSelection >= 0 && currentSelection === selection
    readonly property color foreground: isSelected ? ThemeManager.colors.onStateColor : ThemeManager.colors.NavColor

    implicitWidth: 150
    implicitHeight: column.implicitHeight + 8
    radius: 6
    color: isSelected ? ThemeManager.colors.AccentColor : "transparent"
    border.width: activeFocus ? 2 : 0
    border.color: ThemeManager.colors.AccentColor

    activeFocusOnTab: true
    Accessible.role: Accessible.PageTab
    Accessible.name: label
    Accessible.selectable: true
    Accessible.selected: isSelected
    Accessible.onPressAction: entry.activated(entry.selection)
    Keys.onReturnPressed: entry.activated(entry.selection)
    Keys.onSpacePressed: entry.activated(entry.selection)

    ColumnLayout {
        id: column
        anchors.centerIn: parent
        spacing: 2
        AssetImage {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 38
            Layout.preferredHeight: 38
            name: entry.image
            tint: entry.foreground
            Accessible.ignored: true
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: entry.label
            color: entry.foreground
        }
    }

    TapHandler {
        onTapped: entry.activated(entry.selection)
    }
}
