import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring

// The alert panel's list: the filter menu, then the filtered events newest first, or the empty view. A new
// event brings the list back to the top; choosing a filter keeps the event that was at the top in view.
Item {
    id: alerts
    property var vm
    readonly property alias list: list
    readonly property alias filterMenu: filterMenu

    function chooseFilter(type) {
        const top = list.indexAt(list.width / 2, list.contentY + list.originY + 2)
        const topId = vm.filteredEventId(top)
        vm.selectedThreatType = type
        if (topId) {
            const row = vm.rowNearestTo(topId)
            if (row > 0) list.positionViewAtIndex(row, ListView.Beginning)
        }
    }

    // The widest field label, measured once for every entry.
    Text {
        id: labelMetrics
        visible: false
        font.pixelSize: Fonts.subheadline
        text: [qsTr("Date:"), qsTr("Host:"), qsTr("Process:"), qsTr("Address:"), qsTr("Port:")].join("\n")
    }
    function showValues(entry, text) {
        if (text.length === 0) {
            valuesTip.close()
            return
        }
        valuesTip.text = text
        valuesTip.parent = entry
        valuesTip.open()
    }
    ToolTip {
        id: valuesTip
        delay: 500
        y: parent ? parent.height - 8 : 0
        contentItem: Text {
            text: valuesTip.text
            textFormat: Text.PlainText
            wrapMode: Text.WrapAnywhere
            color: ThemeManager.colors.label
        }
    }

    // While the panel is hidden it is not laid out and its list has no size: moved there, the list would build a
    // delegate for every row between its old and new place. It goes back to the top once shown instead.
    property bool topPending: false
    onVisibleChanged: {
        if (!visible || !topPending) return
        topPending = false
        Qt.callLater(list.positionViewAtBeginning)
    }
    Connections {
        target: alerts.vm
        function onEventsChanged() {
            if (alerts.visible)
                Qt.callLater(list.positionViewAtBeginning)
            else
                alerts.topPending = true
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10

        EventFilterMenu {
            id: filterMenu
            vm: alerts.vm
            onChoose: type => alerts.chooseFilter(type)
        }
        ListView {
            id: list
            objectName: "alertList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.topMargin: 20
            visible: count > 0
            clip: true
            model: alerts.vm ? alerts.vm.filteredEvents : null
            reuseItems: true
            cacheBuffer: 0
            boundsBehavior: Flickable.StopAtBounds
            header: Item { width: 1; height: 1 }
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            delegate: EventListItem {
                width: ListView.view.width
                labelWidth: labelMetrics.implicitWidth
                onShowValues: text => alerts.showValues(this, text)
            }
        }
        EventListEmpty {
            objectName: "alertsEmpty"
            visible: !list.visible
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
