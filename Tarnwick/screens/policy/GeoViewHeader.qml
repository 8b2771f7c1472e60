import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

// The title of the geofence screen.
RowLayout {
    spacing: 8
    Item { Layout.preferredWidth: 8 }
    AssetImage {
        name: "Set_Geo"
        Layout.preferredWidth: 36
        Layout.preferredHeight: 36
        Layout.topMargin: 12
        Layout.bottomMargin: 12
        Accessible.ignored: true
    }
    Label {
        objectName: "title"
        text: qsTranslate("Localizable", "Geofenced Regions")
        textFormat: Text.PlainText
        font.pixelSize: Fonts.title
        color: ThemeManager.colors.color_onBackground_mac
    }
    Item { Layout.fillWidth: true }
}
