import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring

// The main window's content: the sidebar, the detail screen chosen in it, and the alert panel at the right
// edge (no width while hidden). Holds which screen is shown and whether the alert panel is.
Item {
    id: app
    property int selectedView: ViewSelection.Dashboard
    /// Whether the alert panel is shown; the detail screens' bell toggles it through `alert`.
    property alias showAlerts: alertFlag.value
    readonly property alias alert: alertFlag
    readonly property alias rightBar: rightBar
    readonly property alias detail: detail

    QtObject {
        id: alertFlag
        property bool value: false
    }

    Component.onCompleted: {
        AppControl.takeClientXPC()
        showDetail()
    }
    onSelectedViewChanged: showDetail()

    // The dashboard is this module's; other screens are plugged in by the modules that provide them, and show
    // as an empty detail until they are.
    function showDetail() {
        const registered = Navigation.detailSource(selectedView)
        if (selectedView === ViewSelection.Dashboard || selectedView < 0)
            detail.sourceComponent = dashboard
        else if (registered.toString().length > 0)
            detail.setSource(registered, { alert: alertFlag })
        else
            detail.sourceComponent = emptyDetail
    }

    RightBarViewModel {
        id: rightBarModel
        Component.onCompleted: followEventLog()
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "sidebar"
            Layout.fillHeight: true
            Layout.preferredWidth: 150 + 16
            color: ThemeManager.colors.sidebarBackground
            Column {
                anchors.fill: parent
                anchors.margins: 8
                anchors.topMargin: 16
                spacing: 6
                Repeater {
                    model: Navigation.sidebarItems()
                    NavItem {
                        required property var modelData
                        objectName: "nav_" + Navigation.raw(modelData.selection)
                        width: 150
                        image: modelData.image
                        label: modelData.label
                        selection: modelData.selection
                        currentSelection: app.selectedView
                        onActivated: selection => app.selectedView = selection
                    }
                }
            }
        }
        Rectangle {
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            color: ThemeManager.colors.separator
        }
        Loader {
            id: detail
            objectName: "detail"
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
        RightBar {
            id: rightBar
            objectName: "rightBar"
            Layout.fillHeight: true
            Layout.preferredWidth: implicitWidth
            panelVisible: alertFlag.value
            vm: rightBarModel
        }
    }

    Component {
        id: dashboard
        DashboardView { alert: alertFlag }
    }
    Component {
        id: emptyDetail
        DetailScreen { alert: alertFlag }
    }
}
