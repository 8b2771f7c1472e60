import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

// What the alert panel shows without events to list: a bell and a line of text.
Item {
    ColumnLayout {
        anchors.centerIn: parent
        width: parent.width
        spacing: 12

        AssetImage {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 64
            Layout.preferredHeight: 64
            name: "bell"
            tint: ThemeManager.colors.AlertContent
            Accessible.ignored: true
        }
        Label {
            Layout.fillWidth: true
            Layout.leftMargin: 40
            Layout.rightMargin: 40
            text: qsTr("Recent threats and audits shown here")
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            color: ThemeManager.colors.AlertContent
        }
    }
}
