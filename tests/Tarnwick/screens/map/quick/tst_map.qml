import QtQuick
import QtTest
import Tarnwick.Map

Item {
    id: root
    width: 900
    height: 600

    Component {
        id: mapComponent
        MapView { width: 900; height: 600; manager: mapFixtures.store }
    }

    TestCase {
        name: "ExfiltrationMap"
        when: windowShown

        readonly property var paris: ({ address: "203.0.113.10", latitude: "48.8566", longitude: "2.3522" })
        readonly property var berlin: ({ address: "2001:db8:4a7f:1c00:9e2e:77ff:fe10:abcd", latitude: "52.5200", longitude: "13.4050" })

        function init() { failOnWarning(/qrc:\/qt\/qml\/Tarnwick\//) }

        // A map over Europe with the given log loaded.
        function mapWith(entries) {
            const view = createTemporaryObject(mapComponent, root)
            mapFixtures.setRegion(50, 8, 20, 30)
            mapFixtures.load(entries)
            tryCompare(view.map, "pinCount", entries.length, 30000, "the store's pins did not reach the map")
            return view
        }
        function tapAt(view, place) {
            const p = view.map.pointOf(Number(place.latitude), Number(place.longitude))
            mouseClick(view.map, p.x, p.y)
        }

        function test_aTapShowsTheAddressAnotherHidesItASecondPinMovesIt() {
            const view = mapWith([paris, berlin])
            const label = view.label
            verify(!label.visible)

            tapAt(view, paris)
            verify(label.visible)
            compare(findChild(label, "pinLabelText").text, "203.0.113.10")
            compare(findChild(label, "pinLabelText").textFormat, Text.PlainText)
            // Above the pin, centred on it.
            const at = view.map.pointOf(48.8566, 2.3522)
            compare(label.x + label.width / 2, at.x)
            verify(label.y + label.height < at.y - 15)
            compare(label.width, 130)

            tapAt(view, berlin)
            verify(label.visible)
            compare(findChild(label, "pinLabelText").text, berlin.address)
            verify(label.width > 130) // an IPv6 address widens it
            compare(label.x + label.width / 2, view.map.pointOf(52.52, 13.405).x)

            tapAt(view, berlin)
            verify(!label.visible)
        }

        function test_theLabelStaysOnItsCoordinateAsTheMapMoves() {
            const view = mapWith([paris])
            tapAt(view, paris)
            mouseDrag(view.map, 600, 400, -120, 80)
            const at = view.map.pointOf(48.8566, 2.3522)
            compare(label_centre(view), at.x)
            verify(view.label.visible)
            // The drag went back to the store as the region now shown.
            compare(mapFixtures.store.region.latitude, view.map.region.latitude)
            compare(mapFixtures.store.region.longitude, view.map.region.longitude)
            verify(Math.abs(view.map.region.longitude - 8) > 1)
        }
        function label_centre(view) { return view.label.x + view.label.width / 2 }

        function test_aPinWithoutANameNeverShowsALabel() {
            const view = mapWith([{ address: "", latitude: "48.8566", longitude: "2.3522" }])
            tapAt(view, paris)
            verify(view.map.hasSelection)
            verify(!view.label.visible)
        }

        function test_aReloadGivesNewPinsAndTheLabelGoes() {
            const view = mapWith([paris, berlin])
            tapAt(view, paris)
            verify(view.label.visible)
            mapFixtures.reload()
            tryVerify(() => !view.label.visible, 30000, "the label outlived the reload")
            verify(!view.map.hasSelection)
            compare(view.map.pinCount, 2)
        }

        function test_overlappingPinsPickTheTopmost() {
            // Half a degree apart: one disc over the other at this zoom; the later one is drawn on top.
            const below = { address: "192.0.2.1", latitude: "48.8566", longitude: "2.3522" }
            const above = { address: "192.0.2.2", latitude: "48.8566", longitude: "2.8522" }
            const view = mapWith([below, above])
            const a = view.map.pointOf(48.8566, 2.3522), b = view.map.pointOf(48.8566, 2.8522)
            verify(Math.abs(b.x - a.x) < 15)
            mouseClick(view.map, (a.x + b.x) / 2, a.y)
            compare(findChild(view.label, "pinLabelText").text, "192.0.2.2")
            // Where only the lower one is, the lower one (a while later: two quick clicks are a double-click,
            // which zooms).
            mouseClick(view.map, a.x - 10, a.y, Qt.LeftButton, Qt.NoModifier, Qt.styleHints.mouseDoubleClickInterval + 100)
            compare(findChild(view.label, "pinLabelText").text, "192.0.2.1")
        }

        function test_coordinatesOffTheGlobeGetNoPin() {
            const view = createTemporaryObject(mapComponent, root)
            mapFixtures.load([paris, { address: "192.0.2.9", latitude: "95.0", longitude: "10" },
                              { address: "192.0.2.10", latitude: "10", longitude: "-180.5" }, berlin,
                              { address: "192.0.2.11", latitude: "41.9028", longitude: "12.4964" }])
            tryCompare(view.map, "pinCount", 3, 30000, "the pins on the globe, and only those")
        }
    }
}
