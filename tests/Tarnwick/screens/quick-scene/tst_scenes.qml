import QtQuick
import QtQuick.Controls
import QtTest
import Tarnwick.App
import Tarnwick.Monitoring
import Tarnwick.Theme

Item {
    id: root
    width: 200
    height: 100

    Component {
        id: spyComponent
        SignalSpy {}
    }
    // A main window's content of its own, over the app's objects: its alert panel was never shown.
    Component {
        id: mainAppComponent
        MainApp { width: 1280; height: 800 }
    }

    TestCase {
        name: "Scenes"
        when: windowShown

        // A warning from one of our QML files (a failed binding, an assignment of undefined) is a fault.
        function init() { failOnWarning(/qrc:\/qt\/qml\/Tarnwick\//) }
        function cleanup() {
            for (const id of ["about", "log", "installing"]) {
                const w = Scenes.window(id)
                if (w) w.close()
            }
            tryVerify(() => Scenes.openIds.length <= 1, 5000, "a secondary window stayed open")
            fixtures.setRequiresApproval(false)
        }

        function mainWindow() {
            const fresh = Scenes.window("main_application") === null
            verify(Scenes.openWindow("main_application"))
            const w = Scenes.window("main_application")
            verify(w)
            tryVerify(() => w.visible)
            waitForRendering(w.contentItem)
            // The new dashboard asks whether the extension is installed; the stand-in owns its name, so the
            // answer is yes. The tests go on once it came.
            if (fresh)
                tryVerify(() => fixtures.extensionInstalled(), 30000, "the dashboard's check did not answer")
            return w
        }
        function menuTexts(menu) {
            const texts = []
            for (let i = 0; i < menu.count; ++i) {
                const item = menu.itemAt(i)
                if (item && item.text) texts.push(item.text)
            }
            return texts
        }
        // Opens the menu bar's menu at `index` and clicks its item titled `text`, as a person does.
        function choose(w, index, text) {
            const bar = w.menuBar
            mouseClick(bar.itemAt(index))
            const menu = bar.menuAt(index)
            tryVerify(() => menu.opened, 5000, "the menu did not open")
            for (let i = 0; i < menu.count; ++i) {
                const item = menu.itemAt(i)
                if (item && item.text === text) {
                    waitForRendering(item)
                    mouseClick(item)
                    tryVerify(() => !menu.visible, 5000, "the menu did not close")
                    return
                }
            }
            fail("no menu item " + text)
        }

        function test_theMainWindowIsOnePerId() {
            const w = mainWindow()
            compare(w.title, "Tarnwick")
            compare(w.minimumWidth, 800)
            compare(w.minimumHeight, 600)
            verify(Scenes.openWindow("main_application"))
            compare(Scenes.window("main_application"), w)
            compare(Scenes.openIds.filter(id => id === "main_application").length, 1)
            verify(!Scenes.openWindow("nonsense"))
        }

        function test_theMenusAndTheirItems() {
            const bar = mainWindow().menuBar
            compare(bar.count, 2)
            compare(bar.menuAt(0).title, "Tarnwick")
            compare(menuTexts(bar.menuAt(0)), ["About Tarnwick", "Check for Updates\u2026", "Quit Tarnwick"])
            compare(bar.menuAt(1).title, "Window")
            compare(menuTexts(bar.menuAt(1)), ["Log", "Installing"])
        }

        function test_aboutOpensFromTheApplicationMenuOnce() {
            const w = mainWindow()
            choose(w, 0, "About Tarnwick")
            tryVerify(() => Scenes.window("about") !== null, 5000, "no about window")
            const about = Scenes.window("about")
            compare(about.title, "About Tarnwick")
            tryVerify(() => about.visible)
            choose(w, 0, "About Tarnwick")
            compare(Scenes.window("about"), about)
            compare(Scenes.openIds.filter(id => id === "about").length, 1)
        }

        function test_theLogWindowShowsWhatTheAppLogged() {
            if (fixtures.noJournal.length > 0)
                skip(fixtures.noJournal)
            const line = "scenes test line " + Date.now()
            fixtures.writeLog(line)
            choose(mainWindow(), 1, "Log")
            tryVerify(() => Scenes.window("log") !== null, 5000, "no log window")
            const log = Scenes.window("log")
            compare(log.title, "Log")
            tryVerify(() => log.view.logText.indexOf(line) >= 0, 30000, "the logged line is not in the log window")
            // Closed and opened again, it reads the log again.
            log.close()
            tryCompare(Scenes, "openIds", ["main_application"])
            const again = "scenes test line again " + Date.now()
            fixtures.writeLog(again)
            choose(mainWindow(), 1, "Log")
            tryVerify(() => Scenes.window("log") && Scenes.window("log").view.logText.indexOf(again) >= 0, 30000)
        }

        // However the guide goes, the extension is activated exactly once while it is not installed, and never
        // once it was found installed.
        function test_theGuideActivatesOnceWhenItGoes_data() {
            const rows = []
            for (const installed of [false, true])
                for (const how of ["Close", "Escape", "window closed"])
                    rows.push({ tag: how + (installed ? ", installed" : ", not installed"), how: how, installed: installed })
            return rows
        }
        function test_theGuideActivatesOnceWhenItGoes(data) {
            fixtures.setExtensionInstalled(data.installed)
            const activations = createTemporaryObject(spyComponent, root,
                                                      { target: AppControl, signalName: "activationRequested" })
            choose(mainWindow(), 1, "Installing")
            tryVerify(() => Scenes.window("installing") !== null, 5000, "no installing window")
            const w = Scenes.window("installing")
            compare(w.title, "Installing")
            compare(w.guide.currentTab, 0)
            waitForRendering(w.contentItem)
            if (data.how === "Close") {
                const button = findChild(w.guide, "guideButton")
                compare(button.title, "Next")
                mouseClick(button)
                compare(button.title, "Next")
                mouseClick(button)
                compare(button.title, "Close")
                compare(activations.count, 0)
                mouseClick(button)
            } else if (data.how === "Escape") {
                fixtures.typeKey(w, Qt.Key_Escape)
            } else {
                w.close()
            }
            tryVerify(() => Scenes.window("installing") === null, 5000, "the guide did not go")
            compare(activations.count, data.installed ? 0 : 1)
        }

        // Refused by the system, the user sees the guide's approval step, with the way to be approved.
        function test_aRefusedUserSeesTheApprovalStep() {
            const w = mainWindow()
            const sheet = findChild(w.mainApp.detail.item, "tutorialSheet")
            verify(sheet)
            verify(!sheet.active)
            fixtures.setRequiresApproval(true)
            tryVerify(() => sheet.item && sheet.item.visible, 5000, "the guide did not show")
            const guide = findChild(sheet.item.contentItem, "tutorialGuide")
            verify(guide)
            compare(guide.currentTab, 2)
            compare(findChild(guide, "guideButton").title, "Close")
            const command = findChild(guide, "stepCommand")
            verify(command.visible)
            verify(/^sudo usermod -aG tarnwick \S+$/.test(command.text), command.text)
            verify(findChild(guide, "approvalNote").visible)
            // Closed, it stays closed while the approval is still missing.
            mouseClick(findChild(guide, "guideButton"))
            tryVerify(() => !sheet.active, 5000)
            wait(50)
            verify(!sheet.active)
        }

        // The refresh in the toolbar reaches the extension's reloadCloud.
        function test_theToolbarsRefreshReachesTheExtension() {
            if (fixtures.noBus.length > 0)
                skip(fixtures.noBus)
            const w = mainWindow()
            tryVerify(() => fixtures.agentCalls().indexOf("registerClientWith") >= 0, 30000,
                      "the app did not reach the stand-in extension")
            // The connection's first calls end with a reloadCloud of their own, a moment after the registration:
            // counted before it came, it would be taken for the refresh's.
            tryVerify(() => fixtures.agentCalls().indexOf("reloadCloud",
                                                          fixtures.agentCalls().indexOf("registerClientWith")) >= 0,
                      30000, "the app's first calls to the stand-in extension did not end")
            const before = fixtures.agentCalls().filter(n => n === "reloadCloud").length
            const refresh = findChild(w.mainApp.detail.item, "refreshButton")
            verify(refresh)
            mouseClick(refresh)
            tryVerify(() => fixtures.agentCalls().filter(n => n === "reloadCloud").length === before + 1, 30000,
                      "reloadCloud did not reach the extension")
        }

        // At the smallest window with the alert panel open, the info tile's date and version stay inside it.
        function test_theInfoTileFitsTheSmallestWindowWithThePanelOpen() {
            const w = mainWindow()
            const app = w.mainApp
            app.selectedView = ViewSelection.Dashboard
            w.width = 800
            w.height = 600
            app.showAlerts = true
            const tile = findChild(app.detail.item, "infoTile")
            verify(tile)
            tile.rulesUpdateDate = "December 13, 2026"
            waitForRendering(w.contentItem)
            tryVerify(() => app.rightBar.width === 300)
            for (const name of ["rulesDate", "appVersion"]) {
                const label = findChild(tile, name)
                verify(label.paintedWidth <= label.width + 0.5, name + ": " + label.paintedWidth + " in " + label.width)
                const left = label.mapToItem(tile, 0, 0).x
                const right = label.mapToItem(tile, label.width, 0).x
                verify(left >= 0 && right <= tile.width, name + " runs out of its tile: " + left + ".." + right)
            }
            app.showAlerts = false
            w.width = 1280
            w.height = 800
        }

        // Each time the dashboard comes on screen it asks whether the extension is installed.
        function test_theDashboardChecksEachTimeItShows() {
            const app = mainWindow().mainApp
            app.selectedView = ViewSelection.Allow
            fixtures.setExtensionInstalled(false)
            wait(0)
            verify(!fixtures.extensionInstalled())
            app.selectedView = ViewSelection.Dashboard
            tryVerify(() => fixtures.extensionInstalled(), 30000, "the dashboard shown again did not ask")
        }

        // The delegates of the alert panel's list, pooled ones included (they stay its children).
        function alertDelegates(list) {
            let n = 0
            const children = list.contentItem.children
            for (let i = 0; i < children.length; ++i)
                if (children[i].imageName !== undefined) ++n
            return n
        }

        // While the alert panel is hidden, the blocks that come and the log that the extension pushes at each
        // connection build no delegates in its list and leave none behind, over four reloads of 1,000 events;
        // shown then, the list is at its top, the newest event first.
        function test_aHiddenPanelBuildsNoDelegatesAcrossReloads() {
            if (fixtures.noBus.length > 0)
                skip(fixtures.noBus)
            const app = createTemporaryObject(mainAppComponent, root)
            waitForRendering(app)
            tryVerify(() => fixtures.agentCalls().indexOf("registerClientWith") >= 0, 30000,
                      "the app did not reach the stand-in extension")
            verify(!app.showAlerts)
            const vm = app.rightBar.vm
            const list = app.rightBar.alertView.list
            verify(fixtures.pushEventLog(1000, 0))
            tryVerify(() => vm.filteredEventId(999) === "g0-0", 30000, "the first log did not reach the panel")
            wait(50)
            const before = alertDelegates(list)
            // Each delegate built or freed changes the children of the list's content item.
            let changes = 0
            const counter = () => ++changes
            list.contentItem.childrenChanged.connect(counter)
            for (let round = 1; round <= 4; ++round) {
                for (let k = 0; k < 25; ++k) {
                    const id = "live-" + round + "-" + k
                    verify(fixtures.reportBlock(id))
                    tryVerify(() => vm.filteredEventId(0) === id, 30000, "block " + id + " did not reach the panel")
                }
                verify(fixtures.pushEventLog(1000, round))
                tryVerify(() => vm.filteredEventId(999) === "g" + round + "-0", 30000,
                          "log " + round + " did not reach the panel")
                wait(50)
            }
            list.contentItem.childrenChanged.disconnect(counter)
            verify(changes < 25, "the hidden list built or freed delegates " + changes + " times")
            const after = alertDelegates(list)
            verify(after <= before + 2, "the hidden list went from " + before + " delegates to " + after)

            app.showAlerts = true
            tryVerify(() => list.height > 0 && list.itemAtIndex(0) !== null, 5000, "the shown list has no rows")
            tryVerify(() => list.atYBeginning, 5000, "the shown list is not at its top")
            compare(list.itemAtIndex(0).host, "host999.example")
            compare(list.count, 1000)
        }
    }
}
