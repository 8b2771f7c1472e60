import QtQuick
import Tarnwick.Theme
import Tarnwick.Map

// The map of where the computer's connections went: land, the store's pins, the computer's position, and the
// address of the pin tapped last above it.
Item {
    id: view
    /// The location store.
    property QtObject manager
    readonly property alias map: map
    readonly property alias label: label

    WorldMapItem {
        id: map
        objectName: "worldMap"
        anchors.fill: parent
        store: view.manager
        // Muted, so that the pins stand out.
        landColor: ThemeManager.dark ? "#3b4046" : "#e6e4dc"
        waterColor: ThemeManager.dark ? "#1c252d" : "#c9dbe5"
        borderColor: ThemeManager.dark ? "#596068" : "#b9b6ab"
        pinColor: ThemeManager.colors.color_secondaryContainer
        pinImage: ":/tarnwick/assets/Tarnwick.svg"
        Accessible.role: Accessible.Graphic
        Accessible.name: qsTr("Map of connection destinations")
    }

    // The computer's position.
    Rectangle {
        objectName: "positionDot"
        visible: map.hasPosition
        width: 16
        height: 16
        radius: 8
        x: map.positionPoint.x - width / 2
        y: map.positionPoint.y - height / 2
        color: ThemeManager.colors.blue
        border.color: "white"
        border.width: 3
    }

    // The selected pin's address, above its disc.
    Rectangle {
        id: label
        objectName: "pinLabel"
        readonly property string name: map.selectedName
        visible: map.hasSelection && name.length > 0
        color: "white"
        radius: 15
        width: Math.max(130, nameText.implicitWidth + 24)
        height: Math.max(30, nameText.implicitHeight + 8)
        x: map.selectedPoint.x - width / 2
        y: map.selectedPoint.y - 15 - 8 - height
        Text {
            id: nameText
            objectName: "pinLabelText"
            anchors.centerIn: parent
            text: label.name
            textFormat: Text.PlainText
            color: ThemeManager.colors.color_secondaryContainer
            font.pixelSize: Fonts.headline
            font.bold: true
        }
    }
}
