import QtQuick
import QtQuick.Controls
import Tarnwick.Theme
import Tarnwick.Monitoring

// Starts or stops filtering: "Stop" in red while protected, "Start" in green while unprotected, and
// "Initializing.." (never pressable) in between. Disabled, it is a plain grey button with a dimmed label that
// can still be read.
Button {
    id: button
    property StopStartController controller: StopStartController {}

    objectName: "stopStartButton"
    enabled: !controller.disabled
    text: controller.title
    padding: 2
    topPadding: 5
    bottomPadding: 5
    leftPadding: 12
    rightPadding: 12
    implicitWidth: Math.max(100, implicitContentWidth + leftPadding + rightPadding)
    Accessible.name: controller.title
    onClicked: controller.press()

    contentItem: Text {
        text: button.controller.title
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: button.enabled ? ThemeManager.colors.onStateColor : ThemeManager.colors.disabledLabel
        font.bold: true
    }
    background: Rectangle {
        radius: 6
        color: button.enabled ? (ThemeManager.colors[button.controller.colorName] ?? "transparent")
                              : ThemeManager.colors.controlButton
        opacity: button.down ? 0.8 : 1
        border.width: button.visualFocus ? 2 : (button.enabled ? 0 : 1)
        border.color: button.visualFocus ? ThemeManager.colors.label : ThemeManager.colors.separator
    }
}
