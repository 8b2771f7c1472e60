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
            // The check is under way (its answer held): no second one can be asked for.
            tryCompare(checkItem, "enabled", false, 30000)
            checkItem.triggered()
            verify(fixtures.releaseCheck(), "the check did not reach the server")
            tryCompare(checkItem, "enabled", true, 30000)
            // Nothing newer: the window says so, and OK closes it.
            const model = checkItem.checkForUpdatesViewModel.updater.window
            tryCompare(model, "stage", SoftwareUpdate.NotFound, 30000)
            model.close()
            compare(model.shown, false)
            appMenu.close()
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

            fixtures.fail(model, "The signature does not match the package")
            tryCompare(window, "visible", true)
            compare(find(window.contentItem, "headline").text, "The update failed")
            compare(find(window.contentItem, "detail").text, "The signature does not match the package")
            verify(find(window.contentItem, "ok").visible)
            window.requestActivate()
            tryCompare(window, "active", true)
            keyClick(Qt.Key_Escape, Qt.NoModifier, -1, window)
            tryCompare(window, "visible", false)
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
