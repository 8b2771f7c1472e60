import QtQuick
import QtQuick.Controls
import Tarnwick.Theme

// The app's small text button. `isDisabled` disables it only when it holds true (absent or false: enabled);
// without colours it takes the palette's button colours.
Button {
    id: button
    property string title
    property var isDisabled
    property var backgroundColor
    property var foregroundColor
    signal callBack()

    enabled: isDisabled !== true
    text: title
    padding: 5
    leftPadding: 12
    rightPadding: 12
    implicitWidth: Math.min(120, Math.max(100, implicitContentWidth + leftPadding + rightPadding))
    implicitHeight: Math.min(50, implicitContentHeight + topPadding + bottomPadding + 6)
    onClicked: callBack()

    contentItem: Label {
        objectName: "label"
        text: button.title
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        color: !button.enabled ? ThemeManager.colors.disabledLabel
               : (button.foregroundColor !== undefined ? button.foregroundColor : button.palette.buttonText)
    }
    background: Rectangle {
        radius: 6
        color: button.backgroundColor !== undefined ? button.backgroundColor : button.palette.button
        border.width: button.visualFocus ? 2 : 1
        border.color: button.visualFocus ? ThemeManager.colors.AccentColor
                                         : (ThemeManager.dark ? Qt.lighter(color, 1.25) : Qt.darker(color, 1.15))
        opacity: button.down ? 0.8 : 1
    }
}
