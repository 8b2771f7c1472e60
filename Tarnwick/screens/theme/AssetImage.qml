import QtQuick
import Tarnwick.Theme

// An image of the catalogue by name, drawn at the size it is shown. Template images and symbols take
// `tint`; an empty name draws nothing.
Image {
    property string name
    property color tint: ThemeManager.colors.label

    source: ThemeManager.image(name, tint)
    sourceSize: Qt.size(Math.max(1, width), Math.max(1, height))
    fillMode: Image.PreserveAspectFit
    smooth: true
    Accessible.role: Accessible.Graphic
}
