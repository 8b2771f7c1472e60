import QtQuick
import QtTest
import Tarnwick.Theme
import TarnwickHelper.Panel

Item {
    id: root
    width: 240
    height: 200

    StatusManager { id: status }
    Component {
        id: panelComponent
        WindowBarStyle {
            width: 200
            statusManager: status
            helperApp: fixture.helperApp
        }
    }

    TestCase {
        name: "Panel"
        when: windowShown

        function makePanel() {
            const panel = createTemporaryObject(panelComponent, root)
            verify(panel)
            return panel
        }
        function part(panel, name) {
            const item = findChild(panel, name)
            verify(item, name)
            return item
        }
        function showStatus(value) {
            status.setStatus(value)
            tryCompare(status, "status", value)
        }

        function test_status_data() {
            return [
                {tag: "protected", value: true, label: "Protected", symbol: "lock.shield",
                 colour: "ProtectedBackground"},
                {tag: "unprotected", value: false, label: "Unprotected", symbol: "lock.circle.dotted",
                 colour: "UnprotectedBackground"},
            ]
        }
        function test_status(data) {
            showStatus(data.value)
            const panel = makePanel()
            compare(part(panel, "statusLabel").text, data.label)
            compare(part(panel, "statusLabel").color, Qt.color("white"))
            compare(part(panel, "statusSymbol").name, data.symbol)
            compare(part(panel, "statusBar").color, ThemeManager.color(data.colour))
        }

        function test_followsTheStatusWhileOpen() {
            showStatus(false)
            const panel = makePanel()
            const label = part(panel, "statusLabel")
            compare(label.text, "Unprotected")
            status.setStatus(true)
            tryCompare(label, "text", "Protected")
            compare(part(panel, "statusSymbol").name, "lock.shield")
            compare(part(panel, "statusBar").color, ThemeManager.color("ProtectedBackground"))
            status.setStatus(false)
            tryCompare(label, "text", "Unprotected")
        }

        function test_hoverShowsARowInWhiteOnBlue() {
            const panel = makePanel()
            const settings = part(panel, "settingsButton")
            const style = part(settings, "rowStyle")
            compare(style.hovering, false)
            compare(style.color, Qt.rgba(0, 0, 0, 0))
            mouseMove(settings, settings.width / 2, settings.height / 2)
            tryCompare(style, "hovering", true)
            compare(style.color, ThemeManager.color("MenuHoverBackground"))
            compare(style.textColor, Qt.color("white"))
            mouseMove(root, root.width - 2, root.height - 2)
            tryCompare(style, "hovering", false)
            compare(style.textColor, ThemeManager.colors.label)
        }

        function test_settingsClosesThePanelThenOpensTheApp() {
            const panel = makePanel()
            let requestsWhenDismissed = []
            panel.dismiss.connect(() => requestsWhenDismissed.push(fixture.requests().length))
            mouseClick(part(panel, "settingsButton"))
            compare(requestsWhenDismissed, [0])
            compare(fixture.requests(), [fixture.appBundle()])
            tryVerify(() => fixture.launchedProgram() !== "", 30000, "the app of the bundle was not started")
            compare(fixture.launchedProgram(), fixture.appBundle() + "/Contents/MacOS/Tarnwick")
        }

        function test_quitByRowAndByCtrlQ() {
            const panel = makePanel()
            const before = fixture.quits
            mouseClick(part(panel, "quitButton"))
            compare(fixture.quits, before + 1)
            panel.forceActiveFocus()
            keyClick(Qt.Key_Q, Qt.ControlModifier)
            compare(fixture.quits, before + 2)
        }
    }
}
