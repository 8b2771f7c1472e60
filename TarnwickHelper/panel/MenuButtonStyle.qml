import QtQuick
import Tarnwick.Theme

// The look of a panel row: white text on a blue rounded background while the pointer is over it, the label
// colour on nothing otherwise. Pressing does not change it.
Rectangle {
    id: root
    property bool hovering: false
    readonly property color textColor: hovering ? "white" : ThemeManager.colors.label

    radius: 5
    color: hovering ? ThemeManager.colors.MenuHoverBackground : "transparent"
}
