import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring

// One category of the dashboard: its name, today's blocks in large type (abbreviated from 1000 up), and
// yesterday's. A click opens the category's events.
TileShell {
    id: tile
    property string name
    property string icon
    property int stats: 0
    property int last: 0
    signal callBack()

    image: icon
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: qsTr("%1: %2 today, %3 yesterday").arg(name).arg(stats).arg(last)
    Accessible.onPressAction: tile.callBack()
    Keys.onReturnPressed: tile.callBack()
    Keys.onSpacePressed: tile.callBack()

    TapHandler { onTapped: tile.callBack() }
    HoverHandler { cursorShape: Qt.PointingHandCursor }

    Label {
        Layout.alignment: Qt.AlignRight
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignRight
        text: tile.name
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pixelSize: Fonts.title
    }
    Label {
        objectName: "todayCount"
        Layout.alignment: Qt.AlignRight
        Layout.bottomMargin: 5
        text: Formatting.abbreviateNumber(tile.stats)
        font.pixelSize: 60
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 24
        Layout.maximumWidth: tile.width * 0.55
        horizontalAlignment: Text.AlignRight
        color: ThemeManager.colors.gray
    }
    Label {
        Layout.alignment: Qt.AlignRight
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignRight
        text: qsTr("Yesterday: ") + tile.last
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pixelSize: Fonts.callout
        color: ThemeManager.colors.gray
    }
    Rectangle {
        parent: tile
        anchors.fill: parent
        radius: 15
        color: "transparent"
        border.width: tile.activeFocus ? 2 : 0
        border.color: ThemeManager.colors.AccentColor
    }
}
