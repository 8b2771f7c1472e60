import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring

// The about window's content: the app icon, name, the maker's web site, version and build, and the copyright,
// as the bundle's information dictionary holds them.
Item {
    id: about
    property AboutInfo info: AboutInfo {}

    implicitWidth: Math.max(500, column.implicitWidth + 40)
    implicitHeight: Math.max(350, column.implicitHeight + 40)

    ColumnLayout {
        id: column
        anchors.centerIn: parent
        width: Math.min(implicitWidth, about.width - 40)
        spacing: 10

        AssetImage {
            Layout.alignment: Qt.AlignHCenter
            name: "AppIcon"
            width: 128
            height: 128
            Layout.preferredWidth: 128
            Layout.preferredHeight: 128
            Accessible.name: qsTr("Tarnwick")
        }
        Label {
            objectName: "appName"
            Layout.alignment: Qt.AlignHCenter
            text: about.info.appName
            textFormat: Text.PlainText
            font.pixelSize: 20
            font.bold: true
        }
        Label {
            id: link
            objectName: "webSite"
            Layout.alignment: Qt.AlignHCenter
            text: about.info.webSiteLabel
            textFormat: Text.PlainText
            color: ThemeManager.colors.blue
            font.underline: linkHover.hovered || link.activeFocus
            activeFocusOnTab: true
            Accessible.role: Accessible.Link
            Accessible.name: about.info.webSiteLabel
            HoverHandler { id: linkHover; cursorShape: Qt.PointingHandCursor }
            TapHandler { onTapped: Qt.openUrlExternally(about.info.webSite) }
            Keys.onReturnPressed: Qt.openUrlExternally(about.info.webSite)
            Keys.onSpacePressed: Qt.openUrlExternally(about.info.webSite)
        }
        Label {
            objectName: "versionLine"
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Version: %1 (%2) ").arg(about.info.appVersion).arg(about.info.appBuild)
            textFormat: Text.PlainText
        }
        Label {
            objectName: "copyright"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 460
            text: about.info.copyright
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 12
            font.weight: Font.Light
        }
    }
}
