import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring
import Tarnwick.Policy

// The allow or the deny list: its domains above, its processes below, each with its own rows, Add and Remove.
DetailScreen {
    id: screen
    property int type: AllowDenyType.Allow
    property WebViewModel vm: WebViewModel {}
    readonly property alias domainBlock: domainView
    readonly property alias processBlock: processView

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 4
        spacing: 0
        AllowDenyBlockView {
            id: domainView
            objectName: "domainBlock"
            Layout.fillWidth: true
            Layout.fillHeight: true
            block: AllowDenyBlock { viewModel: screen.vm; type: screen.type; domains: true }
        }
        AllowDenyBlockView {
            id: processView
            objectName: "processBlock"
            Layout.fillWidth: true
            Layout.fillHeight: true
            block: AllowDenyBlock { viewModel: screen.vm; type: screen.type; domains: false }
        }
    }
}
