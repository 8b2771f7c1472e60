import QtQuick
import QtTest
import Tarnwick.Monitoring

Item {
    id: root
    width: 400
    height: 200

    Component {
        id: rowComponent
        BlockRow { width: 400 }
    }
    Component {
        id: boxComponent
        Checkbox {}
    }

    TestCase {
        name: "ListRowWidgets"
        when: windowShown

        // A warning from one of our QML files (a failed binding, an assignment of undefined) is a fault.
        function init() { failOnWarning(/qrc:\/qt\/qml\/Tarnwick\//) }

        function test_aTapIsReportedAndTheTickWaitsForTheScreen() {
            const box = createTemporaryObject(boxComponent, root)
            const tapped = createTemporaryObject(spyComponent, root, { target: box, signalName: "tapped" })
            mouseClick(box)
            compare(tapped.count, 1)
            compare(box.isChecked, false) // the screen has not updated its selection yet
            compare(box.contentItem.name, "circle")
            box.isChecked = true
            compare(box.contentItem.name, "checkmark.circle.fill")
        }

        function test_aLockedRowOffersNothingToTap_data() {
            return [
                { tag: "managed entry", value: "ads.example.com", locked: true },
                { tag: "bare star", value: "*", locked: true },
                { tag: "own entry", value: "mine.example.org", locked: false },
            ]
        }
        function test_aLockedRowOffersNothingToTap(data) {
            const row = createTemporaryObject(rowComponent, root, { value: data.value, isLocked: data.locked })
            const changed = createTemporaryObject(spyComponent, root, { target: row, signalName: "selectionChange" })
            waitForRendering(row)
            mouseClick(row, row.width * 0.95, row.height / 2)
            compare(changed.count, data.locked ? 0 : 1)
            const label = findChild(row, "valueText")
            verify(Math.abs(label.width - (row.width - 8) * 0.9) < 1, "text column " + label.width)
            compare(label.textFormat, Text.PlainText)
        }
    }

    Component {
        id: spyComponent
        SignalSpy {}
    }
}
