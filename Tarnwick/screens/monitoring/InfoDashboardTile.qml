import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

// The dashboard's first tile: when the rules were last updated, and the app's version. On a narrow tile (a small
// window with the alert panel open) the date and version shrink a little, then elide: they never run out of it.
TileShell {
    id: tile
    property string rulesUpdateDate: "-"
    property string appVersion

    image: "Set_Tarnwick"

    Label {
        Layout.alignment: Qt.AlignRight
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignRight
        text: qsTr("Rules")
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pixelSize: Fonts.title
    }
    Label {
        objectName: "rulesDate"
        Layout.alignment: Qt.AlignRight
        Layout.fillWidth: true
        Layout.bottomMargin: 5
        horizontalAlignment: Text.AlignRight
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 11
        elide: Text.ElideRight
        maximumLineCount: 1
        text: tile.rulesUpdateDate
        textFormat: Text.PlainText
        font.pixelSize: 15
        color: ThemeManager.colors.gray
    }
    Label {
        Layout.alignment: Qt.AlignRight
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignRight
        text: qsTr("Version")
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pixelSize: Fonts.title
    }
    Label {
        objectName: "appVersion"
        Layout.alignment: Qt.AlignRight
        Layout.fillWidth: true
        Layout.bottomMargin: 5
        horizontalAlignment: Text.AlignRight
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 11
        elide: Text.ElideRight
        maximumLineCount: 1
        text: tile.appVersion
        textFormat: Text.PlainText
        font.pixelSize: 15
        color: ThemeManager.colors.gray
    }
}
