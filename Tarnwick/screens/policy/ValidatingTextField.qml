import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

// A text field that shows a refusal: framed in the error colour with the reason under it while `isValid` is
// false. Typing reports each new text with `edited`.
ColumnLayout {
    id: field
    property string text
    property bool isValid: true
    property string placeholder
    property string invalidMessage
    readonly property alias input: input
    signal edited(string value)
    signal accepted()

    function forceFocus() { input.forceActiveFocus() }

    spacing: 6

    TextField {
        id: input
        objectName: "input"
        Layout.fillWidth: true
        Layout.leftMargin: 4
        Layout.rightMargin: 4
        padding: 6
        text: field.text
        placeholderText: field.placeholder
        Accessible.name: field.placeholder
        onTextEdited: field.edited(text)
        onAccepted: field.accepted()
        background: Rectangle {
            radius: 8
            color: field.isValid ? ThemeManager.colors.controlBackground
                                 : Qt.alpha(ThemeManager.colors.color_error, 0.1)
            border.width: input.activeFocus && field.isValid ? 2 : 1
            border.color: !field.isValid ? ThemeManager.colors.color_error
                                         : (input.activeFocus ? ThemeManager.colors.AccentColor : ThemeManager.colors.gray)
        }
    }
    Label {
        objectName: "message"
        visible: !field.isValid
        Layout.fillWidth: true
        Layout.leftMargin: 10
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: field.invalidMessage
        textFormat: Text.PlainText
        font.pixelSize: Fonts.caption
        color: ThemeManager.colors.color_error
    }
}
