import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Policy

// The title of a block: the list's symbol, "Allowed Domains" and the like, and what the list does.
ColumnLayout {
    id: header
    property AllowDenyBlock block
    spacing: 2

    RowLayout {
        Layout.leftMargin: 16
        Layout.topMargin: 12
        spacing: 8
        AssetImage {
            name: header.block ? header.block.iconName : ""
            Layout.preferredWidth: 36
            Layout.preferredHeight: 36
            Accessible.ignored: true
        }
        Label {
            objectName: "title"
            text: header.block ? header.block.title : ""
            textFormat: Text.PlainText
            font.pixelSize: Fonts.title
            color: ThemeManager.colors.color_onBackground_mac
        }
    }
    Label {
        objectName: "subtitle"
        Layout.leftMargin: 16
        Layout.bottomMargin: 8
        text: header.block ? header.block.subtitle : ""
        textFormat: Text.PlainText
        color: ThemeManager.colors.color_onBackground_mac
    }
}
