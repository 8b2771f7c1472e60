import QtQuick
import QtQuick.Controls

// One row of the panel: its title (verbatim) across the panel's width, text at the left.
AbstractButton {
    id: root
    property string title

    text: title
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight
    Accessible.name: title

    background: MenuButtonStyle {
        id: style
        objectName: "rowStyle"
        hovering: root.hovered || root.visualFocus
    }
    contentItem: Text {
        id: label
        text: root.title
        textFormat: Text.PlainText
        color: style.textColor
        padding: 4
        horizontalAlignment: Text.AlignLeft
        elide: Text.ElideRight
    }
    Keys.onReturnPressed: root.clicked()
    Keys.onEnterPressed: root.clicked()
}
