import QtQuick
import QtTest
import QtQuick.Dialogs
import Tarnwick.LogView

Item {
    id: root
    width: 640
    height: 420

    Component {
        id: store
        QtObject {
            property var entries: []
            property int fetches: 0
            function fetchEntries() { fetches += 1 }
        }
    }
    Component {
        id: mainLog
        LogView { anchors.fill: parent }
    }
    Component {
        id: helperLog
        LogViewer { anchors.fill: parent }
    }
    Component {
        id: journalLog
        LogView { anchors.fill: parent; logs: LogStore {} }
    }
    Component {
        id: spy
        SignalSpy {}
    }

    TestCase {
        name: "LogWindow"
        when: windowShown

        // A warning from one of our QML files (a failed binding, an assignment of undefined) is a fault.
        function init() { failOnWarning(/qrc:\/qt\/qml\/Tarnwick\//) }

        function test_theLogIsOneBlockOfTextReadWhenTheViewOpens() {
            const logs = createTemporaryObject(store, root, { entries: ["a", "<b>b</b>"] })
            const view = createTemporaryObject(mainLog, root, { logs: logs })
            compare(logs.fetches, 1)
            compare(view.logText, "a\n<b>b</b>")
            const list = findChild(view, "entryList")
            compare(list.count, 1)
            waitForRendering(list)
            const row = list.itemAtIndex(0)
            compare(row.text, "a\n<b>b</b>")
            compare(row.textFormat, TextEdit.PlainText)
            logs.entries = []
            compare(list.itemAtIndex(0).text, "")
        }

        function test_theSavePanelOffersPlainTextAndNoNewFolder() {
            const view = createTemporaryObject(mainLog, root, { logs: createTemporaryObject(store, root) })
            const panel = findChild(view, "saveDialog")
            compare(panel.title, "Tarnwick Log")
            compare(panel.fileMode, FileDialog.SaveFile)
            verify(panel.selectedFile.toString().endsWith("/Tarnwick.log"), panel.selectedFile)
            compare(panel.nameFilters.length, 1)
            verify(panel.nameFilters[0].indexOf("*.log") >= 0 && panel.nameFilters[0].indexOf("*.txt") >= 0)
            verify(panel.options & FileDialog.ReadOnly)
        }

        function test_theAppsLogStoreFillsTheView() {
            // The real store over this program's own journal: a line the app logs shows in the view once the
            // store has read it, off the main thread.
            if (fixtures.noJournal.length > 0)
                skip(fixtures.noJournal)
            const line = "log view test " + Date.now()
            fixtures.writeLog(line)
            const view = createTemporaryObject(journalLog, root)
            const list = findChild(view, "entryList")
            compare(list.count, 1)
            tryVerify(() => view.logText.indexOf(line) >= 0, 30000, "the logged line did not reach the view")
            const row = view.logText.split("\n").find(l => l.indexOf(line) >= 0)
            verify(/^\[.+\] \[default\] log view test \d+$/.test(row), row)
        }

        function test_theHelpersWindowHasNoExport() {
            const logs = createTemporaryObject(store, root)
            const main = createTemporaryObject(mainLog, root, { logs: logs })
            const helper = createTemporaryObject(helperLog, root, { logs: logs })
            verify(findChild(main, "exportButton").visible)
            verify(!findChild(helper, "exportButton").visible)
            const dismissed = createTemporaryObject(spy, root, { target: helper, signalName: "dismiss" })
            mouseClick(findChild(helper, "doneButton"))
            compare(dismissed.count, 1)
        }
    }
}
