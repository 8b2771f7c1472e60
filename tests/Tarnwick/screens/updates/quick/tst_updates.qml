import QtQuick
import QtQuick.Controls
import QtTest
import Tarnwick.Updates

Item {
    id: root
    width: 400
    height: 300

    Menu {
        id: appMenu
        CheckForUpdatesView { id: checkItem }
    }

    Component {
        id: windowComponent
        SoftwareUpdateWindow {}
    }

    function find(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        const children = item.children || []
        for (let i = 0; i < children.length; ++i) {
            const found = find(children[i], name)
            if (found) return found
        }
        if (item.contentItem && item.contentItem !== item) return find(item.contentItem, name)
        return null
    }

    TestCase {
        name: "CheckForUpdatesView"
        when: windowShown

        function test_followsCanCheckForUpdates() {
            compare(checkItem.text, "Check for Updates\u2026")
            checkItem.checkForUpdatesViewModel.updater = fixtures.updater()
            verify(checkItem.enabled)
            appMenu.open()
            checkItem.triggered()
            // The check shows at once, before any answer; while it is under way (its answer held) no second one
            // can be asked for.
            const model = checkItem.checkForUpdatesViewModel.updater.window
            compare(model.stage, SoftwareUpdate.Checking)
            verify(model.shown)
            tryCompare(checkItem, "enabled", false, 30000)
            checkItem.triggered()
            verify(fixtures.releaseCheck(), "the check did not reach the server")
            tryCompare(checkItem, "enabled", true, 30000)
            // Nothing newer: the window says so, and OK closes it.
            tryCompare(model, "stage", SoftwareUpdate.NotFound, 30000)
            model.close()
            compare(model.shown, false)
            appMenu.close()
        }

        function test_cancelEndsTheCheck() {
            checkItem.checkForUpdatesViewModel.updater = fixtures.updater()
            const model = checkItem.checkForUpdatesViewModel.updater.window
            const before = fixtures.checksReceived()
            checkItem.triggered()
            compare(model.stage, SoftwareUpdate.Checking)
            tryCompare(checkItem, "enabled", false, 30000)
            tryVerify(function() { return fixtures.checksReceived() > before }, 30000, "the check did not go out")
            model.cancel()
            compare(model.shown, false)
            tryCompare(checkItem, "enabled", true, 30000)
            // The answer that comes later shows nothing.
            verify(fixtures.releaseCheck())
            wait(300)
            compare(model.stage, SoftwareUpdate.Idle)
        }

        function test_aBuildWithoutAKeySaysSo() {
            checkItem.checkForUpdatesViewModel.updater = fixtures.updater(false)
            const before = fixtures.checksReceived()
            verify(checkItem.enabled)
            checkItem.triggered()
            const model = checkItem.checkForUpdatesViewModel.updater.window
            compare(model.stage, SoftwareUpdate.Unavailable)
            verify(model.shown)
            verify(checkItem.enabled)
            compare(fixtures.checksReceived(), before)
            model.close()
            compare(model.shown, false)
        }
    }

    TestCase {
        name: "SoftwareUpdateWindow"
        when: windowShown

        function make() {
            const model = fixtures.softwareUpdate()
            const window = createTemporaryObject(windowComponent, root, { model: model })
            verify(window)
            return window
        }

        function test_states() {
            const window = make()
            const model = window.model
            compare(window.visible, false)
            compare(window.title, "Software Update")

            fixtures.offer(model, "2.0", "Fixes <b>this</b> & that")
            tryCompare(window, "visible", true)
            compare(find(window.contentItem, "headline").text, "A new version of Tarnwick is available")
            compare(find(window.contentItem, "releaseNotes").text, "Fixes <b>this</b> & that")
            compare(find(window.contentItem, "releaseNotes").textFormat, TextEdit.PlainText)
            verify(find(window.contentItem, "install").visible)
            verify(find(window.contentItem, "later").visible)
            verify(!find(window.contentItem, "progress").visible)

            waitForRendering(window.contentItem)
            mouseClick(find(window.contentItem, "install"))
            compare(fixtures.choice(), "install")
            fixtures.progress(model, 400, 1000)
            compare(find(window.contentItem, "headline").text, "Downloading Tarnwick 2.0\u2026")
            const bar = find(window.contentItem, "progress")
            verify(bar.visible)
            compare(bar.value, 0.4)
            verify(!find(window.contentItem, "install").visible)
            // A download put away (its window closed) goes on, and its window comes back with the outcome.
            window.close()
            tryCompare(window, "visible", false)
            compare(model.stage, SoftwareUpdate.Downloading)
            fixtures.progress(model, 500, 1000)
            fixtures.installing(model)
            compare(window.visible, false)
            verify(find(window.contentItem, "progress").indeterminate)

            fixtures.fail(model, "The downloaded update is not signed with this app's key.")
            tryCompare(window, "visible", true)
            compare(find(window.contentItem, "headline").text, "The update failed")
            compare(find(window.contentItem, "detail").text,
                    "The downloaded update is not signed with this app's key. Nothing was installed.")
            verify(find(window.contentItem, "ok").visible)
            window.requestActivate()
            tryCompare(window, "active", true)
            keyClick(Qt.Key_Escape, Qt.NoModifier, -1, window)
            tryCompare(window, "visible", false)
        }

        function test_checkingCancelsWithItsButtonOrEscape() {
            const window = make()
            const model = window.model
            fixtures.checking(model)
            tryCompare(window, "visible", true)
            compare(find(window.contentItem, "headline").text, "Checking for updates\u2026")
            const bar = find(window.contentItem, "progress")
            verify(bar.visible)
            verify(bar.indeterminate)
            verify(find(window.contentItem, "cancel").visible)
            verify(!find(window.contentItem, "ok").visible)
            waitForRendering(window.contentItem)
            mouseClick(find(window.contentItem, "cancel"))
            verify(fixtures.cancelled())
            tryCompare(window, "visible", false)

            // Return has no default button to press here; Escape cancels.
            fixtures.checking(model)
            tryCompare(window, "visible", true)
            window.requestActivate()
            tryCompare(window, "active", true)
            keyClick(Qt.Key_Return, Qt.NoModifier, -1, window)
            verify(window.visible)
            verify(!fixtures.cancelled())
            keyClick(Qt.Key_Escape, Qt.NoModifier, -1, window)
            verify(fixtures.cancelled())
            tryCompare(window, "visible", false)

            // A check that failed says so, in the sentence it was given.
            fixtures.checking(model)
            fixtures.fail(model, "The update server could not be reached.", true)
            tryCompare(window, "visible", true)
            compare(find(window.contentItem, "headline").text, "Tarnwick could not check for updates")
            compare(find(window.contentItem, "detail").text, "The update server could not be reached.")
            compare(find(window.contentItem, "detail").textFormat, Text.PlainText)
            verify(find(window.contentItem, "ok").visible)
            verify(!find(window.contentItem, "progress").visible)
            model.close()
        }

        // As in the app, the window is built when the updater first has something to show, in that state, and
        // the next stages may follow before its first frame. Each text keeps the height of its lines, and what
        // follows it starts below it (a bar once stayed where it was made, over the headline).
        function test_stagesAreLaidOutBelowTheirHeadline_data() {
            return [
                { tag: "built while checking", first: "checking", then: "" },
                { tag: "built at an offer, then installing", first: "offer", then: "installing" },
                { tag: "built at an offer, then downloading", first: "offer", then: "downloading" },
                { tag: "built while checking, then failed", first: "checking", then: "failed" },
            ]
        }
        function test_stagesAreLaidOutBelowTheirHeadline(data) {
            const model = fixtures.softwareUpdate()
            if (data.first === "checking") fixtures.checking(model)
            else fixtures.offer(model, "1.0.1", "What is new")
            const window = createTemporaryObject(windowComponent, root, { model: model })
            verify(window)
            if (data.then === "installing") {
                fixtures.progress(model, 1000, 1000)
                fixtures.installing(model)
            } else if (data.then === "downloading") {
                fixtures.progress(model, 400, 1000)
            } else if (data.then === "failed") {
                fixtures.fail(model, "The update server could not be reached.", true)
            }
            tryCompare(window, "visible", true)
            waitForRendering(window.contentItem)
            wait(200)

            const laid = ["headline", "detail", "progress", "progressText"]
                .map(function(name) { return find(window.contentItem, name) })
                .filter(function(item) { return item.visible })
            verify(laid.length >= 2, "the stage shows its headline and at least one more line")
            for (let i = 0; i < laid.length; ++i) {
                const item = laid[i]
                if (item.objectName === "headline" || item.objectName === "detail")
                    fuzzyCompare(item.height, item.implicitHeight, 1, item.objectName + " keeps the height of its lines")
                if (i === 0) continue
                const above = laid[i - 1]
                verify(item.y >= above.y + above.height,
                       item.objectName + " at " + item.y + " starts inside " + above.objectName + " (" + above.y
                       + " + " + above.height + ")")
                verify(item.y <= above.y + above.height + 20,
                       item.objectName + " at " + item.y + " is far below " + above.objectName + " (" + above.y
                       + " + " + above.height + ")")
                if (item.objectName !== "progressText")
                    verify(item.width > window.width / 2, item.objectName + " is laid out across the column")
            }
            model.close()
        }

        function test_laterAndClosingAnOffer() {
            const window = make()
            fixtures.offer(window.model, "2.0", "")
            tryCompare(window, "visible", true)
            waitForRendering(window.contentItem)
            mouseClick(find(window.contentItem, "later"))
            compare(fixtures.choice(), "later")
            tryCompare(window, "visible", false)

            // Closed by the window manager, an offer is "Later" too.
            fixtures.offer(window.model, "2.0", "")
            tryCompare(window, "visible", true)
            window.close()
            compare(fixtures.choice(), "later")
            compare(window.model.shown, false)
        }
    }
}
