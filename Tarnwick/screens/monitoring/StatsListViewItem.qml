import QtQuick
import QtQuick.Layouts

// One event of the events table, 10 points of room above and below; cells of missing fields stay empty.
Item {
    id: row
    required property string date
    required property string host
    required property string process
    required property string address
    required property string port
    property real dateWidth: 115
    signal showValues(string text)

    implicitHeight: cells.implicitHeight + 20
    EventColumns {
        id: cells
        anchors.fill: parent
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        date: row.date
        host: row.host
        process: row.process
        address: row.address
        port: row.port
        dateWidth: row.dateWidth
        onShowValues: text => row.showValues(text)
    }
}
