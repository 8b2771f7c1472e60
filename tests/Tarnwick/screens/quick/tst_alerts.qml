import QtQuick
import QtQuick.Controls
import QtTest
import Tarnwick.Monitoring

Item {
    id: root
    width: 300
    height: 600

    Component {
        id: panel
        RightBar { anchors.fill: parent; panelVisible: true }
    }

    // Events of a few types, the newest last in time: "e0" is the oldest.
    function log(count, extra) {
        const types = [2, 15, 21, 8] // Advertising, Phishing, BotNet, Geofence
        const events = []
        for (let i = 0; i < count; ++i)
            events.push({ id: "e" + i, type: types[i % types.length], time: 1000 + i, host: "host" + i + ".example",
                          process: "proc" + i, address: "198.51.100." + (i % 250), port: "443" })
        return events.concat(extra || [])
    }

    // Every Text in the tree whose text holds `marker`.
    function textsHolding(item, marker, found) {
        found = found || []
        if (item.text !== undefined && typeof item.text === "string" && item.text.indexOf(marker) >= 0
                && item.textFormat !== undefined)
            found.push(item)
        for (let i = 0; i < item.children.length; ++i) textsHolding(item.children[i], marker, found)
        if (item.contentItem && item.contentItem !== item && item.contentItem.parent !== item)
            textsHolding(item.contentItem, marker, found)
        return found
    }

    TestCase {
        name: "AlertPanel"
        when: windowShown

        // A warning from one of our QML files (a failed binding, an assignment of undefined) is a fault.
        function init() { failOnWarning(/qrc:\/qt\/qml\/Tarnwick\//) }

        function makePanel(events) {
            const vm = fixtures.alertModel()
            fixtures.push(vm, events)
            const bar = createTemporaryObject(panel, root, { vm: vm })
            waitForRendering(bar)
            return bar
        }

        function test_noEventsShowsTheBellAndTheLine() {
            const bar = makePanel([])
            verify(findChild(bar, "alertsEmpty").visible)
            verify(!findChild(bar, "alertList").visible)
            compare(findChild(bar, "filterLabel").text, "All")
        }

        function test_aNewEventScrollsToTheTopAFilterDoesNot() {
            const bar = makePanel(log(200))
            const list = findChild(bar, "alertList")
            list.positionViewAtIndex(120, ListView.Beginning)
            const scrolled = list.contentY
            verify(scrolled > 1000)

            // A filter keeps the event at the top in view (it is a Geofence event: still shown).
            const topId = bar.vm.filteredEventId(list.indexAt(10, list.contentY + list.originY + 2))
            bar.alertView.chooseFilter(8)
            wait(50)
            verify(list.contentY > 100, "a filter change must not jump to the top")
            const nowTop = bar.vm.filteredEventId(list.indexAt(10, list.contentY + list.originY + 2))
            compare(bar.vm.rowNearestTo(nowTop), bar.vm.rowNearestTo(topId))

            // A new event of the shown type brings the list back to the top, with it first.
            fixtures.push(bar.vm, log(200, [{ id: "new", type: 8, time: 99999, host: "new.example" }]))
            tryVerify(() => list.atYBeginning, 2000, "the list went back to the top")
            compare(bar.vm.filteredEventId(0), "new")
        }

        function test_aSuspectEventShowsNoHost() {
            const bar = makePanel([{ id: "s", type: 1, time: 5, host: "hidden.example", address: "203.0.113.9" },
                                   { id: "p", type: 15, time: 4, host: "shown.example" }])
            compare(textsHolding(bar, "hidden.example").filter(t => t.visible).length, 0)
            compare(textsHolding(bar, "shown.example").filter(t => t.visible).length, 1)
            compare(textsHolding(bar, "203.0.113.9").filter(t => t.visible).length, 1)
        }

        function test_untrustedTextIsNeverMarkup() {
            const hostile = "<img src=\"http://127.0.0.1:9/x.png\"><b>ads</b>.example"
            const bar = makePanel([{ id: "x", type: 2, time: 5, host: hostile, process: "<i>proc</i>",
                                     address: "<u>addr</u>", port: "<s>443</s>" }])
            for (const marker of ["<img", "<i>", "<u>", "<s>"]) {
                const texts = textsHolding(bar, marker)
                verify(texts.length > 0, marker)
                for (const t of texts) compare(t.textFormat, Text.PlainText, marker)
            }
        }

        function test_theMenuTicksOneEntry() {
            const bar = makePanel(log(8))
            const filter = bar.alertView.filterMenu
            mouseClick(findChild(bar, "filterButton"))
            tryCompare(filter.menu, "opened", true)
            compare(filter.menu.count, 15)
            const ticked = []
            for (let i = 0; i < filter.menu.count; ++i)
                if (filter.menu.itemAt(i).ticked) ticked.push(filter.menu.itemAt(i).text)
            compare(ticked, ["All"])
            compare(filter.menu.itemAt(14).text, "Tiktok")
            filter.menu.itemAt(10).triggered() // Phishing
            compare(findChild(bar, "filterLabel").text, "Phishing")
            compare(findChild(bar, "alertList").count, 2)
            filter.menu.close()
        }
    }
}
