import QtQuick
import QtQuick.Controls
import Tarnwick.Theme
import Tarnwick.Monitoring

// Starts or stops filtering: "Stop" in red while protected, "Start" in green while unprotected, and
// "Initializing.." (never pressable) in between.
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
        color: "white"
        font.bold: true
    }
    background: Rectangle {
        radius: 6
        color: ThemeManager.colors[button.controller.colorName] ?? "transparent"
        opacity: button.enabled ? (button.down ? 0.65 : 0.8) : 0.45
        border.width: button.visualFocus ? 2 : 0
        border.color: ThemeManager.colors.label
    }
}
