import QtQuick
import QtQuick.Controls
import QtTest
import Tarnwick.Monitoring
import Tarnwick.Theme

Item {
    id: root
    width: 1280
    height: 800

    Component {
        id: appComponent
        MainApp { anchors.fill: parent }
    }

    TestCase {
        name: "MainWindow"
        when: windowShown

        // A warning from one of our QML files (a failed binding, an assignment of undefined) is a fault.
        function init() { failOnWarning(/qrc:\/qt\/qml\/Tarnwick\//) }

        function makeApp() {
            const app = createTemporaryObject(appComponent, root)
            waitForRendering(app)
            return app
        }
        function nav(app, raw) { return findChild(app, "nav_" + raw) }

        function test_firstBuild() {
            const app = makeApp()
            compare(app.selectedView, ViewSelection.Dashboard)
            verify(nav(app, "dashboard").isSelected)
            compare(nav(app, "dashboard").color, ThemeManager.colors.AccentColor)
            verify(!nav(app, "settings").isSelected)
            verify(app.detail.item.vm !== undefined, "the dashboard is shown")
            compare(app.showAlerts, false)
            compare(app.rightBar.width, 0)
        }

        function test_aClickBesideTheIconSelects() {
            const app = makeApp()
            const allow = nav(app, "allow")
            mouseClick(allow, 8, allow.height / 2) // far left of the image, inside the row
            compare(app.selectedView, ViewSelection.Allow)
            verify(allow.isSelected)
            verify(!nav(app, "dashboard").isSelected)
            const deny = nav(app, "deny")
            mouseClick(deny, deny.width - 6, deny.height / 2) // far right
            compare(app.selectedView, ViewSelection.Deny)
            verify(deny.isSelected && !allow.isSelected)
            mouseClick(deny, deny.width / 2, deny.height / 2) // the selected entry again: no change
            compare(app.selectedView, ViewSelection.Deny)
        }

        function test_theBellTogglesThePanelAcrossScreens() {
            const app = makeApp()
            const bell = findChild(app.detail.item, "bellButton")
            mouseClick(bell)
            compare(app.showAlerts, true)
            tryCompare(app.rightBar, "width", 300)
            mouseClick(nav(app, "settings"))
            compare(app.showAlerts, true) // switching screens keeps it
            mouseClick(findChild(app.detail.item, "bellButton"))
            compare(app.showAlerts, false)
            tryCompare(app.rightBar, "width", 0)
            mouseClick(findChild(app.detail.item, "bellButton"))
            mouseClick(findChild(app.detail.item, "bellButton"))
            compare(app.showAlerts, false) // twice: as it was
        }

        // Every Text under `item` whose text holds `marker`.
        function textsHolding(item, marker, found) {
            found = found || []
            if (typeof item.text === "string" && item.text.indexOf(marker) >= 0 && item.textFormat !== undefined)
                found.push(item)
            for (let i = 0; i < item.children.length; ++i) textsHolding(item.children[i], marker, found)
            return found
        }

        function test_untrustedNamesAreNeverMarkup() {
            const app = makeApp()
            app.showAlerts = true
            const dashboard = app.detail.item
            dashboard.openEvents(0) // every category
            const sheetLoader = findChild(dashboard, "eventsSheet")
            tryVerify(() => sheetLoader.item && sheetLoader.item.visible, 5000, "the events sheet did not open")
            const statsView = findChild(sheetLoader.item.contentItem, "statsView")
            tryVerify(() => statsView.eventsVM.eventCount > 0, 5000, "the sheet listed nothing")
            // The hostile events are the newest: at the top of both lists.
            tryVerify(() => textsHolding(app.rightBar, "<img").length > 0, 5000, "the alert panel shows no markup host")
            for (const where of [app.rightBar, sheetLoader.item.contentItem]) {
                for (const marker of ["<img", "<i>", "<a href"]) {
                    const texts = textsHolding(where, marker)
                    verify(texts.length > 0, marker)
                    for (const t of texts) compare(t.textFormat, Text.PlainText, marker)
                }
            }
            statsView.done()
            tryVerify(() => sheetLoader.item === null, 5000, "the sheet did not close")
        }

        function test_aTileOpensItsCategoryAndDoneResets() {
            const app = makeApp()
            const dashboard = app.detail.item
            const geofence = findChild(dashboard, "tile_5") // the sixth category row: Geofence
            compare(geofence.name, "Geofence")
            mouseClick(geofence)
            compare(AppControl.blockEvents.blockType, 8) // Geofence
            verify(dashboard.vm.showEventsSheet)
            const sheetLoader = findChild(dashboard, "eventsSheet")
            tryVerify(() => sheetLoader.item && sheetLoader.item.visible, 5000, "the events sheet did not open")
            const statsView = findChild(sheetLoader.item.contentItem, "statsView")
            compare(statsView.eventsVM.title, "Geofence")
            tryVerify(() => statsView.eventsVM.eventCount > 0, 5000, "the sheet listed no geofence events")
            statsView.done()
            compare(dashboard.vm.showEventsSheet, false)
            compare(AppControl.blockEvents.blockType, 0)
            tryVerify(() => sheetLoader.item === null, 5000, "the sheet did not close")
        }
    }
}
