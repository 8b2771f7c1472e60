import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring

// The frame of a detail screen of the main window: the detail toolbar along the top, the screen's content
// below it.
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
        Item {
            id: body
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
