import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring

// The events sheet: the events of the category the dashboard chose, newest first, searchable by host name or
// address, and "Done".
Item {
    id: sheet
    objectName: "statsView"
    /// The dashboard's statistics model: "Done" closes the sheet through it.
    property var statsVM
    property EventsViewModel eventsVM: EventsViewModel {}
    readonly property alias searchBar: searchBar
    readonly property alias table: table

    implicitWidth: 800
    implicitHeight: 600

    Binding {
        target: sheet.eventsVM
        property: "searchText"
        value: searchBar.text
    }

    // The date column fits the locale's longest date.
    Text {
        id: dateMetrics
        visible: false
        textFormat: Text.PlainText
        text: sheet.eventsVM.sampleDateText
    }
    readonly property real dateWidth: Math.max(115, dateMetrics.implicitWidth + 12)

    function showValues(row, text) {
        if (text.length === 0) {
            valuesTip.close()
            return
        }
        valuesTip.text = text
        valuesTip.parent = row
        valuesTip.open()
    }
    ToolTip {
        id: valuesTip
        delay: 500
        y: parent ? parent.height - 6 : 0
        contentItem: Text {
            text: valuesTip.text
            textFormat: Text.PlainText
            wrapMode: Text.WrapAnywhere
            color: ThemeManager.colors.label
        }
    }

    function done() {
        statsVM.showEventsSheet = false
        AppControl.blockEvents.blockType = 0 // None
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 8
            Label {
                objectName: "sheetTitle"
                text: sheet.eventsVM.title
                textFormat: Text.PlainText
                font.pixelSize: 18
                color: ThemeManager.dark ? "white" : "black"
            }
            Item { Layout.fillWidth: true }
            CustomSearchBar { id: searchBar }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: 8
            color: ThemeManager.colors.controlBackground
            border.color: ThemeManager.colors.separator
            clip: true

            ListView {
                id: table
                objectName: "eventsTable"
                anchors.fill: parent
                anchors.margins: 8
                model: sheet.eventsVM.rows
                clip: true
                reuseItems: true
                boundsBehavior: Flickable.StopAtBounds
                headerPositioning: ListView.OverlayHeader
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                header: Rectangle {
                    z: 2
                    width: table.width
                    height: 28
                    color: ThemeManager.colors.controlBackground
                    HeaderListViewItem { anchors.fill: parent; anchors.bottomMargin: 4; dateWidth: sheet.dateWidth }
                    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: ThemeManager.colors.separator }
                }
                delegate: StatsListViewItem {
                    width: ListView.view.width
                    dateWidth: sheet.dateWidth
                    onShowValues: text => sheet.showValues(this, text)
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 8
            Item { Layout.fillWidth: true }
            TWMacButton {
                objectName: "doneButton"
                title: qsTr("Done")
                backgroundColor: ThemeManager.colors.color_navBackground
                foregroundColor: ThemeManager.colors.secondary
                onCallBack: sheet.done()
            }
        }
    }
}
