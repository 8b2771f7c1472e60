import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring

// The frame of a detail screen of the main window: the detail toolbar along the top, a sentence under it when
// starting or stopping the filter failed, the screen's content below.
Item {
    id: screen
    /// The main window's alert flag: an object with a Boolean `value`.
    property var alert
    default property alias content: body.data
    readonly property alias toolbar: toolbar

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        DetailToolbar {
            id: toolbar
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 12
            Layout.preferredHeight: 52
            alert: screen.alert
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: ThemeManager.colors.separator
        }
        Rectangle {
            objectName: "failureBanner"
            Layout.fillWidth: true
            Layout.preferredHeight: failureRow.implicitHeight + 12
            visible: toolbar.vm.failureMessage.length > 0
            color: ThemeManager.colors.controlBackground
            RowLayout {
                id: failureRow
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 12
                spacing: 8
                AssetImage {
                    Layout.preferredWidth: 18
                    Layout.preferredHeight: 18
                    name: "exclamationmark.shield"
                    tint: ThemeManager.colors.color_error
                    Accessible.ignored: true
                }
                Label {
                    objectName: "failureMessage"
                    Layout.fillWidth: true
                    text: toolbar.vm.failureMessage
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: ThemeManager.colors.color_error
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                ToolButton {
                    objectName: "dismissFailureButton"
                    Accessible.name: qsTr("Dismiss")
                    ToolTip.visible: hovered
                    ToolTip.text: qsTr("Dismiss")
                    ToolTip.delay: 800
                    contentItem: Item {
                        implicitWidth: 16
                        implicitHeight: 16
                        AssetImage { anchors.fill: parent; name: "xmark.circle.fill"; tint: ThemeManager.colors.gray }
                    }
                    onClicked: toolbar.vm.dismissFailure()
                }
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: ThemeManager.colors.separator
            }
        }
        Item {
            id: body
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
