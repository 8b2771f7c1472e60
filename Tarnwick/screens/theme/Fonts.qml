pragma Singleton
import QtQuick

// Type sizes of the roles the screens name, scaled from the desktop's own font.
QtObject {
    readonly property real base: Qt.application.font.pixelSize > 0 ? Qt.application.font.pixelSize
                                                                    : Qt.application.font.pointSize * 4 / 3
    readonly property real body: base
    readonly property real title: Math.round(base * 1.55)
    readonly property real title2: Math.round(base * 1.3)
    readonly property real title3: Math.round(base * 1.15)
    readonly property real headline: base
    readonly property real callout: Math.round(base * 0.95)
    readonly property real subheadline: Math.round(base * 0.9)
    readonly property real caption: Math.round(base * 0.85)
}
