import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring

// The dashboard: an information tile (rules date, version) and one tile per blocked category with today's
// and yesterday's counts, in as many columns as fit. A tile opens the category's events; while the extension
// needs installing, the installation guide shows.
DetailScreen {
    id: dashboard
    property StatsViewModel vm: StatsViewModel {}
    property SettingsViewModel svm: SettingsViewModel {}
    readonly property var installer: AppControl.installer
    readonly property alias grid: grid
    /// The user closed the guide's approval step: it is not shown again on this dashboard.
    property bool approvalSeen: false

    // Each time the dashboard comes on screen.
    Component.onCompleted: installer.checkExtensionInstalled()

    function tutorialGone() {
        if (dashboard.installer.requiresApproval) dashboard.approvalSeen = true
        dashboard.installer.showTutorialDialog = false
        AppControl.tutorialClosed()
    }

    function openEvents(blockType) {
        AppControl.blockEvents.blockType = blockType
        vm.showEventsSheet = true
    }

    Item {
        id: area
        objectName: "gridArea"
        anchors.fill: parent
        readonly property real tileHeight: DashboardLayout.tileHeight(width)

        Flickable {
            id: flick
            anchors.fill: parent
            anchors.topMargin: 20
            contentWidth: width
            contentHeight: grid.implicitHeight + 30
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            GridLayout {
                id: grid
                objectName: "tileGrid"
                x: 15
                y: 15
                width: flick.width - 2 * 15
                columns: DashboardLayout.columnCount(area.width)
                columnSpacing: 15
                rowSpacing: 15

                InfoDashboardTile {
                    objectName: "infoTile"
                    Layout.fillWidth: true
                    Layout.preferredWidth: DashboardLayout.columnWidth(area.width)
                    fixedHeight: area.tileHeight
                    rulesUpdateDate: dashboard.svm.rulesUpdateDate
                    appVersion: dashboard.svm.appVersion
                }
                Repeater {
                    model: dashboard.vm.rows
                    DashboardTile {
                        required property int index
                        required property var model
                        objectName: "tile_" + index
                        name: model.name
                        icon: model.icon
                        stats: model.stats
                        last: model.last
                        Layout.fillWidth: true
                        Layout.preferredWidth: DashboardLayout.columnWidth(area.width)
                        fixedHeight: area.tileHeight
                        onCallBack: dashboard.openEvents(model.blockType)
                    }
                }
            }
        }
    }

    // The events of the chosen category.
    Loader {
        id: eventsSheet
        objectName: "eventsSheet"
        active: dashboard.vm.showEventsSheet
        sourceComponent: SheetWindow {
            owner: dashboard.Window.window
            title: qsTr("Events")
            width: 860
            height: 620
            minimumWidth: 800
            minimumHeight: 600
            onDismissed: dashboard.vm.showEventsSheet = false
            StatsView {
                anchors.fill: parent
                statsVM: dashboard.vm
            }
        }
    }

    // The installation guide, while the extension manager says the extension needs installing, or at its
    // approval step while the system refuses this user the filter.
    Loader {
        id: tutorialSheet
        objectName: "tutorialSheet"
        readonly property bool approval: dashboard.installer.requiresApproval && !dashboard.approvalSeen
        active: dashboard.installer.showTutorialDialog || approval
        sourceComponent: SheetWindow {
            owner: dashboard.Window.window
            title: qsTr("Installing Tarnwick")
            color: ThemeManager.colors.color_navBackground
            width: 420
            height: 580
            minimumWidth: 350
            minimumHeight: 450
            maximumWidth: 450
            maximumHeight: 600
            onDismissed: dashboard.tutorialGone()
            FilterTutorialDialog {
                objectName: "tutorialGuide"
                anchors.fill: parent
                approvalNeeded: tutorialSheet.approval
                userName: AppControl.userName
                onCloseRequested: dashboard.tutorialGone()
            }
        }
    }
}
