import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring
import Tarnwick.Policy

// The add dialog of a list block: one field, checked on Confirm. It is open while `shown` (the list model's
// flag for this block); Dismiss, Escape and an accepted entry close it through the model.
Dialog {
    id: dialog
    property WebViewModel vm
    property bool domains: true
    property bool shown: false
    readonly property alias form: form
    readonly property alias field: field

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnEscape
    padding: 20

    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    onOpened: field.forceFocus()
    // Escape closes the popup by itself: the model hears of it like a Dismiss.
    onClosed: if (shown) form.dismiss()

    // A refused entry keeps the dialog open with the keyboard in the field, to mend what was typed.
    function confirm() {
        if (!form.confirm()) field.forceFocus()
    }

    DomainEntryForm {
        id: form
        viewModel: dialog.vm
        domains: dialog.domains
    }

    contentItem: ColumnLayout {
        spacing: 20
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: qsTranslate("Localizable", "Add a rule:")
            textFormat: Text.PlainText
            font.pixelSize: Fonts.headline
            font.bold: true
            color: ThemeManager.colors.color_onBackground_mac
        }
        ValidatingTextField {
            id: field
            objectName: "entryField"
            Layout.preferredWidth: 300
            text: form.capturedValue
            isValid: form.isValid
            placeholder: qsTranslate("Localizable", form.placeholder)
            invalidMessage: form.validationMessage
            onEdited: value => form.capturedValue = value
            onAccepted: dialog.confirm()
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 10
            TWMacButton {
                objectName: "dismissButton"
                title: qsTranslate("Localizable", "Dismiss")
                backgroundColor: ThemeManager.colors.color_navBackground
                foregroundColor: ThemeManager.colors.secondary
                onCallBack: form.dismiss()
            }
            TWMacButton {
                objectName: "confirmButton"
                title: qsTranslate("Localizable", "Confirm")
                backgroundColor: ThemeManager.colors.color_navBackground
                foregroundColor: ThemeManager.colors.secondary
                onCallBack: dialog.confirm()
            }
        }
    }
}
