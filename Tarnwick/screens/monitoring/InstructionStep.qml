import QtQuick
import QtQuick.Controls
import Tarnwick.Theme

// One step of the installation guide: a picture, a title, a line of explanation and, where the step has one, the
// command that does it (selectable, to be copied into a terminal). A column, not a layout: wrapped lines take
// the height they need once the width is known.
Column {
    id: step
    property string title
    property string subtitle
    property string imageName
    property string command

    spacing: 20
    topPadding: 20
    AssetImage {
        anchors.horizontalCenter: parent.horizontalCenter
        // A step with a command to show gives some of the picture's height to it.
        height: step.command.length > 0 ? 150 : 200
        width: Math.min(320, step.width)
        name: step.imageName
        Accessible.name: step.title
    }
    Label {
        width: step.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: step.title
        font.pixelSize: Fonts.title2
        font.weight: Font.DemiBold
    }
    Label {
        objectName: "stepSubtitle"
        x: 20
        width: Math.max(0, step.width - 40)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: step.subtitle
        color: ThemeManager.colors.secondary
    }
    TextEdit {
        objectName: "stepCommand"
        x: 20
        width: Math.max(0, step.width - 40)
        visible: step.command.length > 0
        horizontalAlignment: TextEdit.AlignHCenter
        text: step.command
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.WrapAnywhere
        font.family: "monospace"
        color: ThemeManager.colors.label
        selectionColor: ThemeManager.colors.AccentColor
        selectedTextColor: ThemeManager.colors.onStateColor
    }
}
