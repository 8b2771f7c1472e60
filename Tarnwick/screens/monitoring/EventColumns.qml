import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

// The five columns of the events table, with dividers between them: date, host name, process, remote address
// and port. The header and every row lay their cells out with it, so the columns line up.
RowLayout {
    id: columns
    property string date
    property string host
    property string process
    property string address
    property string port
    property bool header: false

    spacing: 8

    /// The width of the date column.
    property real dateWidth: 115

    component Cell: Label {
        // Left in the column also for right-to-left names, so the columns line up.
        horizontalAlignment: Text.AlignLeft
        textFormat: Text.PlainText
        elide: Text.ElideMiddle
        font.bold: columns.header
        color: columns.header ? ThemeManager.colors.secondary : ThemeManager.colors.label
        HoverHandler { id: hover }
        ToolTip.visible: hover.hovered && truncated
        ToolTip.text: text
        ToolTip.delay: 500
    }
    component Divider: Rectangle {
        Layout.fillHeight: true
        Layout.preferredWidth: 1
        color: ThemeManager.colors.separator
    }

    Cell { objectName: "dateCell"; text: columns.date; Layout.preferredWidth: columns.dateWidth; elide: Text.ElideRight }
    Divider {}
    Cell { objectName: "hostCell"; text: columns.host; Layout.minimumWidth: 165; Layout.fillWidth: true; Layout.preferredWidth: 165 }
    Divider {}
    Cell { objectName: "processCell"; text: columns.process; Layout.minimumWidth: 185; Layout.fillWidth: true; Layout.preferredWidth: 185 }
    Divider {}
    Cell { objectName: "addressCell"; text: columns.address; Layout.minimumWidth: 185; Layout.fillWidth: true; Layout.preferredWidth: 185 }
    Divider {}
    Cell { objectName: "portCell"; text: columns.port; Layout.preferredWidth: 50; elide: Text.ElideRight }
}
