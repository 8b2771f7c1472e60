import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring

// The toolbar every detail screen carries: whether the computer is protected (or in training mode), the
// start/stop button, a refresh of the console's settings, and the bell that shows or hides the alert panel.
RowLayout {
    id: toolbar
    /// The main window's alert flag: an object with a Boolean `value`.
    property var alert
    property DetailToolbarVM vm: DetailToolbarVM {}

    spacing: 8

    Item { Layout.fillWidth: true }
    Row {
        objectName: "statusHeader"
        spacing: 4
        Accessible.role: Accessible.StaticText
        Accessible.name: toolbar.vm.headerLabel
        AssetImage {
            anchors.verticalCenter: parent.verticalCenter
            width: 18
            height: 18
            name: toolbar.vm.headerSymbol
            tint: ThemeManager.colors[toolbar.vm.headerColorName] ?? ThemeManager.colors.label
            Accessible.ignored: true
        }
        Label {
            objectName: "statusLabel"
            anchors.verticalCenter: parent.verticalCenter
            text: toolbar.vm.headerLabel
            color: ThemeManager.colors[toolbar.vm.headerColorName] ?? ThemeManager.colors.label
            font.bold: true
        }
    }
    Item { Layout.fillWidth: true; Layout.preferredHeight: 50 }
    TWStopStartButton {}
    ToolButton {
        objectName: "refreshButton"
        Accessible.name: qsTr("Refresh settings")
        ToolTip.visible: hovered
        ToolTip.text: qsTr("Refresh settings")
        ToolTip.delay: 800
        contentItem: Item {
            implicitWidth: 18
            implicitHeight: 18
            AssetImage { anchors.fill: parent; name: "arrow.clockwise" }
        }
        onClicked: toolbar.vm.refresh()
    }
    ToolButton {
        objectName: "bellButton"
        checkable: true
        checked: toolbar.alert ? toolbar.alert.value : false
        Accessible.name: qsTr("Alerts")
        ToolTip.visible: hovered
        ToolTip.text: qsTr("Alerts")
        ToolTip.delay: 800
        contentItem: Item {
            implicitWidth: 18
            implicitHeight: 18
            AssetImage {
                anchors.fill: parent
                name: "bell"
                tint: toolbar.alert && toolbar.alert.value ? ThemeManager.colors.AccentColor : ThemeManager.colors.label
            }
        }
        onClicked: if (toolbar.alert) toolbar.alert.value = !toolbar.alert.value
    }
}
