import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring

// "Are you sure?" before ticked rows are removed: the removal, or Cancel (and Escape), which leaves everything
// as it was.
Dialog {
    id: dialog
    signal confirmed()

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnEscape
    padding: 20
    onOpened: cancelButton.forceActiveFocus()

    contentItem: ColumnLayout {
        spacing: 16
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: qsTranslate("Localizable", "Are you sure?")
            textFormat: Text.PlainText
            font.pixelSize: Fonts.headline
            font.bold: true
            color: ThemeManager.colors.color_onBackground_mac
        }
        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            TWMacButton {
                objectName: "deleteButton"
                Layout.preferredWidth: 200
                implicitWidth: 200
                title: qsTranslate("Localizable", "Delete selected items?")
                foregroundColor: ThemeManager.colors.red
                onCallBack: {
                    dialog.close()
                    dialog.confirmed()
                }
            }
            TWMacButton {
                id: cancelButton
                objectName: "cancelButton"
                Layout.preferredWidth: 200
                implicitWidth: 200
                title: qsTranslate("Localizable", "Cancel")
                onCallBack: dialog.close()
            }
        }
    }
}
