import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

// The dashboard's first tile: when the rules were last updated, and the app's version.
TileShell {
    id: tile
    property string rulesUpdateDate: "-"
    property string appVersion

    image: "Set_Tarnwick"

    Label {
        Layout.alignment: Qt.AlignRight
        text: qsTr("Rules")
        maximumLineCount: 1
        font.pixelSize: Fonts.title
    }
    Label {
        objectName: "rulesDate"
        Layout.alignment: Qt.AlignRight
        Layout.bottomMargin: 5
        text: tile.rulesUpdateDate
        textFormat: Text.PlainText
        font.pixelSize: 15
        color: ThemeManager.colors.gray
    }
    Label {
        Layout.alignment: Qt.AlignRight
        text: qsTr("Version")
        maximumLineCount: 1
        font.pixelSize: Fonts.title
    }
    Label {
        objectName: "appVersion"
        Layout.alignment: Qt.AlignRight
        Layout.bottomMargin: 5
        text: tile.appVersion
        textFormat: Text.PlainText
        font.pixelSize: 15
        color: ThemeManager.colors.gray
    }
}
