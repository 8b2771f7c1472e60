import QtQuick
import Tarnwick.Theme

// The five columns of the events table, with dividers between them: date, host name, process, remote address
// and port. The header and every row lay their cells out with it, so the columns line up. Kept light (plain
// Text items placed by hand): the table may hold 1,000 rows and rebuilds its visible ones on every keystroke of
// the search.
Item {
    id: columns
    property string date
    property string host
    property string process
    property string address
    property string port
    property bool header: false
    /// The width of the date column.
    property real dateWidth: 115

    readonly property real gap: 8
    // Host, process and address share what the date and port columns leave, never below their minimums.
    readonly property real flexible: Math.max(165 + 185 + 185, width - dateWidth - 50 - 8 * gap)
    readonly property real hostWidth: flexible * 165 / 535
    readonly property real processWidth: flexible * 185 / 535
    readonly property real addressWidth: flexible * 185 / 535

    implicitHeight: dateCell.implicitHeight
    implicitWidth: dateWidth + 535 + 50 + 8 * gap

    component Cell: Text {
        height: columns.height
        verticalAlignment: Text.AlignVCenter
        // Left in the column also for right-to-left names, so the columns line up.
        horizontalAlignment: Text.AlignLeft
        textFormat: Text.PlainText
        elide: Text.ElideMiddle
        maximumLineCount: 1
        font.bold: columns.header
        color: columns.header ? ThemeManager.colors.secondary : ThemeManager.colors.label
    }
    component Divider: Rectangle {
        y: 0
        width: 1
        height: columns.height
        color: ThemeManager.colors.separator
    }

    Cell { id: dateCell; objectName: "dateCell"; x: 0; width: columns.dateWidth; text: columns.date; elide: Text.ElideRight }
    Divider { x: columns.dateWidth + columns.gap }
    Cell {
        id: hostCell
        objectName: "hostCell"
        x: columns.dateWidth + 2 * columns.gap + 1
        width: columns.hostWidth
        text: columns.host
    }
    Divider { x: hostCell.x + hostCell.width + columns.gap }
    Cell {
        id: processCell
        objectName: "processCell"
        x: hostCell.x + hostCell.width + 2 * columns.gap + 1
        width: columns.processWidth
        text: columns.process
    }
    Divider { x: processCell.x + processCell.width + columns.gap }
    Cell {
        id: addressCell
        objectName: "addressCell"
        x: processCell.x + processCell.width + 2 * columns.gap + 1
        width: columns.addressWidth
        text: columns.address
    }
    Divider { x: addressCell.x + addressCell.width + columns.gap }
    Cell {
        objectName: "portCell"
        x: addressCell.x + addressCell.width + 2 * columns.gap + 1
        width: 50
        text: columns.port
        elide: Text.ElideRight
    }

    /// Asks the table to show the whole values of this row in its tooltip (or none, with an empty text).
    signal showValues(string text)

    // The whole host name, process and address of a row whose cells were cut short, in the table's one tooltip.
    HoverHandler {
        enabled: !columns.header && (hostCell.truncated || processCell.truncated || addressCell.truncated)
        onHoveredChanged: columns.showValues(hovered ? [columns.host, columns.process, columns.address]
                                                        .filter(v => v.length > 0).join("\n") : "")
    }
}
