import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Policy

// The country picker's title and its search field, bound to the geofence model's search text.
ColumnLayout {
    id: header
    property GeofenceViewModel vm
    readonly property alias field: search
    /// Return in the search field.
    signal accepted()
    /// The person changed the search text.
    signal edited()
    /// Up and down in the search field: rows to move the list's current row by.
    signal moved(int steps)

    spacing: 6
    Label {
        Layout.alignment: Qt.AlignHCenter
        Layout.bottomMargin: 10
        text: qsTranslate("Localizable", "Block Geography")
        textFormat: Text.PlainText
        font.pixelSize: Fonts.title2
        color: ThemeManager.colors.color_onBackground_mac
    }
    RowLayout {
        Layout.fillWidth: true
        Layout.preferredHeight: 50
        spacing: 6
        AssetImage {
            name: "magnifyingglass"
            Layout.preferredWidth: 16
            Layout.preferredHeight: 16
            Accessible.ignored: true
        }
        TextField {
            id: search
            objectName: "searchField"
            Layout.fillWidth: true
            placeholderText: qsTranslate("Localizable", "Search...")
            Accessible.name: qsTranslate("Localizable", "Search countries")
            text: header.vm ? header.vm.searchGeographyText : ""
            onTextEdited: {
                if (header.vm) header.vm.searchGeographyText = text
                header.edited()
            }
            onAccepted: header.accepted()
            Keys.onUpPressed: header.moved(-1)
            Keys.onDownPressed: header.moved(1)
        }
    }
}
