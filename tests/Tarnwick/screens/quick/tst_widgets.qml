import QtQuick
import QtTest
import Tarnwick.Monitoring
import Tarnwick.Theme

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
    Component {
        id: macButton
        TWMacButton { title: "Next" }
    }
    Component {
        id: iconButton
        TWIconButton { title: "Add"; iconName: "plus" }
    }

    TestCase {
        name: "Buttons"
        when: windowShown

        function init() { failOnWarning(/qrc:\/qt\/qml\/Tarnwick\//) }

        // `isDisabled` of the text button is optional: only true disables it. A disabled button takes no click
        // and shows its label in the disabled colour, which stays readable.
        function test_aButtonIsDisabledOnlyWhenItSaysSo_data() {
            return [
                { tag: "text button, no value", component: macButton, props: {}, enabled: true },
                { tag: "text button, false", component: macButton, props: { isDisabled: false }, enabled: true },
                { tag: "text button, true", component: macButton, props: { isDisabled: true }, enabled: false },
                { tag: "icon button, false", component: iconButton, props: { isDisabled: false }, enabled: true },
                { tag: "icon button, true", component: iconButton, props: { isDisabled: true }, enabled: false },
            ]
        }
        function test_aButtonIsDisabledOnlyWhenItSaysSo(data) {
            const button = createTemporaryObject(data.component, root, data.props)
            const clicked = createTemporaryObject(spyComponent, root, { target: button, signalName: "callBack" })
            waitForRendering(button)
            compare(button.enabled, data.enabled)
            mouseClick(button)
            compare(clicked.count, data.enabled ? 1 : 0)
            const label = findChild(button, "label")
            if (data.enabled)
                verify(!Qt.colorEqual(label.color, ThemeManager.colors.disabledLabel))
            else
                verify(Qt.colorEqual(label.color, ThemeManager.colors.disabledLabel), label.color)
            // Enabling it again brings clicks back.
            button.isDisabled = false
            mouseClick(button)
            compare(clicked.count, data.enabled ? 2 : 1)
        }
    }
}
