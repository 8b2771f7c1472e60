import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

// One step of the installation guide: a picture, a title, a line of explanation and, where the step has one, the
// command that does it (selectable, to be copied into a terminal).
ColumnLayout {
    id: step
    property string title
    property string subtitle
    property string imageName
    property string command

    spacing: 20
    AssetImage {
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 20
        Layout.preferredHeight: 200
        Layout.preferredWidth: 320
        name: step.imageName
        Accessible.name: step.title
    }
    Label {
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: step.title
        font.pixelSize: Fonts.title2
        font.weight: Font.DemiBold
    }
    Label {
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 20
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: step.subtitle
        color: ThemeManager.colors.secondary
    }
    TextEdit {
        objectName: "stepCommand"
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: step.width - 40
        visible: step.command.length > 0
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
