import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

// A text button with a symbol at its trailing end. Disabled, its label and symbol dim to a colour that can
// still be read.
Button {
    id: button
    property string title
    property string iconName // the symbol at the trailing end
    property bool isDisabled: false
    signal callBack()

    enabled: !isDisabled
    padding: 5
    leftPadding: 10
    rightPadding: 10
    implicitWidth: Math.min(120, Math.max(100, implicitContentWidth + leftPadding + rightPadding))
    implicitHeight: Math.min(50, implicitContentHeight + topPadding + bottomPadding + 6)
    Accessible.name: title
    onClicked: callBack()

    contentItem: RowLayout {
        spacing: 6
        Label {
            objectName: "label"
            text: button.title
            color: button.enabled ? button.palette.buttonText : ThemeManager.colors.disabledLabel
            textFormat: Text.PlainText
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        AssetImage {
            name: button.iconName
            tint: button.enabled ? button.palette.buttonText : ThemeManager.colors.disabledLabel
            Layout.preferredWidth: 16
            Layout.preferredHeight: 16
        }
    }
}
