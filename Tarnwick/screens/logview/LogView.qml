import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.LogView

// The main app's log window content: the log that `logs` (the app's log store) read, an "Export" button that
// saves it to a file the user picks, and "Done". The store is asked for its entries each time the view opens.
Item {
    id: logView
    /// The log store: `entries` (a list of lines) and `fetchEntries()`.
    property var logs
    /// Whether the bottom row offers "Export" (the tray helper's window does not).
    property bool canExport: true
    signal dismiss()

    implicitWidth: 640
    implicitHeight: 420

    readonly property string logText: logs ? logs.entries.join("\n") : ""

    Component.onCompleted: if (logs) logs.fetchEntries()

    function exportAction() {
        saveDialog.items = [logView.logText]
        saveDialog.open()
    }

    LogExporter { id: exporter }
    property alias exporter: exporter

    FileDialog {
        id: saveDialog
        objectName: "saveDialog"
        property var items: []
        title: qsTr("Tarnwick Log")
        fileMode: FileDialog.SaveFile
        options: FileDialog.ReadOnly // no new folders from the panel
        nameFilters: [qsTr("Plain text") + " (*.log *.txt *.text)"]
        defaultSuffix: "log"
        selectedFile: exporter.suggestedDestination
        onAccepted: exporter.exportLog(items, selectedFile)
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 10

        EntryView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            items: [logView.logText]

            // Why the log is empty, where the store knows (no journal, the log on standard error, a failed read).
            Label {
                objectName: "emptyText"
                anchors.centerIn: parent
                width: parent.width - 60
                visible: text.length > 0
                // A store without the explanation (the helper's) leaves it out.
                text: logView.logs && logView.logs.emptyText ? logView.logs.emptyText : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: ThemeManager.colors.secondary
            }
        }
        Label {
            objectName: "exportError"
            Layout.fillWidth: true
            visible: exporter.lastError.length > 0
            text: qsTr("The log could not be saved: %1").arg(exporter.lastError)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: ThemeManager.colors.color_error
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                objectName: "exportButton"
                visible: logView.canExport
                text: qsTr("Export")
                Layout.maximumWidth: 80
                Layout.preferredWidth: 80
                onClicked: logView.exportAction()
            }
            Button {
                objectName: "doneButton"
                text: qsTr("Done")
                Layout.maximumWidth: 80
                Layout.preferredWidth: 80
                onClicked: logView.dismiss()
            }
        }
    }
}
