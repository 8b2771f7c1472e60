import QtQuick
import Tarnwick.Monitoring
import Tarnwick.Map

// The "Exfiltration" screen: the map of where the computer's connections went, under the detail toolbar. Each
// time it is shown it asks the extension for its geo-IP log, which reaches the map through the store.
DetailScreen {
    id: screen
    readonly property alias mapView: mapView

    Component.onCompleted: MapScreen.updateGeoDefaults()

    MapView {
        id: mapView
        objectName: "mapView"
        anchors.fill: parent
        manager: MapScreen.manager
    }
}
