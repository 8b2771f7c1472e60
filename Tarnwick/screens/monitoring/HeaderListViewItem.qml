import QtQuick

// The events table's header row.
EventColumns {
    header: true
    date: qsTr("Date")
    host: qsTr("Hostname")
    process: qsTr("Process")
    address: qsTr("IP Address")
    port: qsTr("Port")
}
