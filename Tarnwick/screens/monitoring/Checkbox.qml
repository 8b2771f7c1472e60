import QtQuick
import QtQuick.Controls
import Tarnwick.Theme

// A round tick box. It only shows `isChecked` and reports a click with `tapped`; the screen owns the
// selection and redraws the box from it.
AbstractButton {
    id: box
    property bool isChecked: false
    signal tapped()

    implicitWidth: 20
    implicitHeight: 20
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: isChecked
    Accessible.name: isChecked ? qsTr("Selected") : qsTr("Not selected")
    onClicked: tapped()

    contentItem: AssetImage {
        name: box.isChecked ? "checkmark.circle.fill" : "circle"
        tint: box.isChecked ? ThemeManager.colors.color_primary : ThemeManager.colors.color_onBackground_mac
    }
    background: Rectangle {
        radius: width / 2
        color: "transparent"
        border.width: box.visualFocus ? 2 : 0
        border.color: ThemeManager.colors.AccentColor
    }
}
