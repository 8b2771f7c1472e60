import QtQuick
import QtQuick.Controls
import QtTest
import Tarnwick.Monitoring
import Tarnwick.Policy

// The policy screens as a person uses them, over the app's real stores with the extension's real endpoint behind
// the app's client: every change reaches the extension's suite with exactly one push.
Item {
    id: root
    width: 1100
    height: 800

    Component { id: allowComp; AllowView { width: root.width; height: root.height } }
    Component { id: denyComp; DenyView { width: root.width; height: root.height } }
    Component { id: settingsComp; SettingsView { width: root.width; height: root.height } }
    Component { id: geofenceComp; GeofenceView { width: root.width; height: root.height } }

    TestCase {
        id: tc
        name: "PolicyScreens"
        when: windowShown

        readonly property int deadline: 30000

        function init() { verify(PolicyBench.reset(), "the stores did not settle after the reset") }

        function rowValues(blockView) {
            const list = blockView.list.view
            const out = []
            for (let i = 0; i < list.count; ++i) out.push(list.model.data(list.model.index(i, 0), Qt.UserRole + 2))
            return out
        }
        function row(blockView, value) {
            const list = blockView.list.view
            for (let i = 0; i < list.count; ++i) {
                const item = list.itemAtIndex(i)
                if (item && item.value === value) return item
            }
            return null
        }
        function tick(blockView, value) {
            tryVerify(() => row(blockView, value) !== null, deadline, "no row " + value)
            mouseClick(checkboxOf(row(blockView, value)))
        }
        function descendant(item, matches) {
            for (let i = 0; i < item.children.length; ++i) {
                const c = item.children[i]
                if (matches(c)) return c
                const found = descendant(c, matches)
                if (found) return found
            }
            return null
        }
        function checkboxOf(r) { return descendant(r, c => c.Accessible.role === Accessible.CheckBox) }
        function lockOf(r) { return descendant(r, c => c.name === "tw_lock") }
        function type(text) {
            for (let i = 0; i < text.length; ++i) keyClick(text[i])
        }
        function waitForExtension(key, value, present) {
            tryVerify(() => PolicyBench.extensionList(key).includes(value) === present, deadline,
                      (present ? "the extension's suite does not list " : "the extension's suite still lists ") + value)
        }

        function test_lockTable_data() {
            return [
                { tag: "no lock", allow: false, deny: false },
                { tag: "allow locked", allow: true, deny: false },
                { tag: "deny locked", allow: false, deny: true },
            ]
        }
        function test_lockTable(data) {
            PolicyBench.addEntry(true, true, "mine.example", false)
            PolicyBench.addEntry(false, true, "ads.example", false)
            PolicyBench.restrict(data.allow, data.deny, false)
            const screens = [[createTemporaryObject(allowComp, root), data.allow],
                             [createTemporaryObject(denyComp, root), data.deny]]
            for (const [screen, locked] of screens) {
                for (const block of [screen.domainBlock, screen.processBlock]) {
                    tryCompare(block.actions.addButton, "enabled", !locked, deadline)
                    const label = findChild(block.actions, "managedLabel")
                    compare(label.visible, locked)
                    compare(label.text, "Centrally Managed")
                    verify(block.actions.removeButton.enabled === false)
                }
                const value = screen.type === AllowDenyType.Allow ? "mine.example" : "ads.example"
                tryVerify(() => row(screen.domainBlock, value) !== null, deadline, "no row " + value)
                const r = row(screen.domainBlock, value)
                compare(r.enabled, !locked)
            }
        }

        function test_removalTakesExactlyTheTickedRows() {
            for (const v of ["b.example", "d.example", "f.example"]) PolicyBench.addEntry(false, true, v, false)
            tryVerify(() => PolicyBench.settled(), deadline)
            const screen = createTemporaryObject(denyComp, root)
            const block = screen.domainBlock
            tryCompare(block.list.view, "count", 3, deadline)
            tick(block, "d.example")
            tick(block, "f.example")
            verify(block.actions.removeButton.enabled)
            // A row that sorts before the ticked ones arrives before the confirmation.
            PolicyBench.addEntry(false, true, "a.example", false)
            compare(rowValues(block), ["a.example", "b.example", "d.example", "f.example"])

            mouseClick(block.actions.removeButton)
            tryCompare(block.confirmDialog, "opened", true, deadline)
            mouseClick(findChild(block.confirmDialog.contentItem, "deleteButton"))
            compare(rowValues(block), ["a.example", "b.example"])
            compare(PolicyBench.pushes, 1)
            compare(block.block.selectedCount, 0)
            verify(!block.actions.removeButton.enabled)
            waitForExtension("BlackListPrefs", "a.example", true)
            compare(PolicyBench.extensionList("BlackListPrefs"), ["a.example", "b.example"])
        }

        function test_cancelKeepsEverything() {
            for (const v of ["b.example", "d.example"]) PolicyBench.addEntry(true, true, v, false)
            const screen = createTemporaryObject(allowComp, root)
            const block = screen.domainBlock
            tryCompare(block.list.view, "count", 2, deadline)
            tick(block, "d.example")
            mouseClick(block.actions.removeButton)
            tryCompare(block.confirmDialog, "opened", true, deadline)
            mouseClick(findChild(block.confirmDialog.contentItem, "cancelButton"))
            tryCompare(block.confirmDialog, "visible", false, deadline)
            compare(rowValues(block), ["b.example", "d.example"])
            compare(block.block.selectedCount, 1)
            compare(PolicyBench.pushes, 0)
        }

        function test_lockedRowsHaveNoBox() {
            PolicyBench.addEntry(true, true, "*", false)
            PolicyBench.addEntry(true, true, "console.example", true)
            PolicyBench.addEntry(true, true, "mine.example", false)
            const screen = createTemporaryObject(allowComp, root)
            const block = screen.domainBlock
            tryCompare(block.list.view, "count", 3, deadline)
            for (const [value, locked] of [["*", true], ["console.example", true], ["mine.example", false]]) {
                tryVerify(() => row(block, value) !== null, deadline, "no row " + value)
                const r = row(block, value)
                compare(checkboxOf(r).visible, !locked, value)
                compare(lockOf(r).visible, locked, value)
            }
        }

        function test_entryDialogFlows() {
            PolicyBench.addEntry(false, true, "ads.example", false)
            const deny = createTemporaryObject(denyComp, root)
            const block = deny.domainBlock
            const dialog = block.entryDialog
            mouseClick(block.actions.addButton)
            tryCompare(dialog, "opened", true, deadline)
            const field = dialog.field
            const message = findChild(field, "message")

            // Nothing typed.
            mouseClick(findChild(dialog.contentItem, "confirmButton"))
            compare(field.isValid, false)
            verify(message.visible)
            compare(message.text, "Empty domains or IP addresses not permitted")
            verify(dialog.opened)
            // Typing clears the error at once; the reason's text waits for the next Confirm.
            field.input.forceActiveFocus()
            type("n")
            compare(field.isValid, true)
            verify(!message.visible)
            compare(dialog.form.validationMessage, "Empty domains or IP addresses not permitted")
            // Dismiss empties the field and closes.
            mouseClick(findChild(dialog.contentItem, "dismissButton"))
            tryCompare(dialog, "visible", false, deadline)
            compare(dialog.form.capturedValue, "")
            mouseClick(block.actions.addButton)
            tryCompare(dialog, "opened", true, deadline)
            compare(field.input.text, "")
            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "visible", false, deadline)
            verify(!deny.vm.showingDomainDialog)

            // A two-character process name.
            const processDialog = deny.processBlock.entryDialog
            mouseClick(deny.processBlock.actions.addButton)
            tryCompare(processDialog, "opened", true, deadline)
            processDialog.field.input.forceActiveFocus()
            type("ab")
            keyClick(Qt.Key_Return)
            compare(findChild(processDialog.field, "message").text, "Please enter at least 3 characters")
            verify(processDialog.opened)
            mouseClick(findChild(processDialog.contentItem, "dismissButton"))
            tryCompare(processDialog, "visible", false, deadline)

            // A name the deny list holds, in the allow dialog.
            const allow = createTemporaryObject(allowComp, root)
            const allowDialog = allow.domainBlock.entryDialog
            mouseClick(allow.domainBlock.actions.addButton)
            tryCompare(allowDialog, "opened", true, deadline)
            allowDialog.field.input.forceActiveFocus()
            type("ads.example")
            mouseClick(findChild(allowDialog.contentItem, "confirmButton"))
            compare(findChild(allowDialog.field, "message").text, "Domain cannot match a rule in the deny list.")
            compare(PolicyBench.pushes, 0)

            // A refused Confirm gives the field the keyboard again. Accepted: the dialog closes, the row is
            // listed, the extension has it after one push.
            verify(allowDialog.field.input.activeFocus)
            allowDialog.field.input.selectAll()
            type("news.example")
            mouseClick(findChild(allowDialog.contentItem, "confirmButton"))
            tryCompare(allowDialog, "visible", false, deadline)
            compare(allowDialog.form.capturedValue, "")
            compare(rowValues(allow.domainBlock), ["news.example"])
            compare(PolicyBench.pushes, 1)
            waitForExtension("WhiteListPrefs", "news.example", true)
        }

        function test_aRefusedToggleSpringsBack() {
            const screen = createTemporaryObject(settingsComp, root)
            tryCompare(screen.list, "count", 13, deadline)
            const first = screen.list.itemAtIndex(0).children[0] // Advertising, on by default
            compare(first.title, "Advertising")
            const toggle = first.control
            compare(toggle.checked, true)
            PolicyBench.breakWrites()
            mouseClick(toggle)
            compare(PolicyBench.pushes, 1)
            compare(toggle.checked, true) // shows the store, which has not taken the change
            tryVerify(() => PolicyBench.settled(), deadline)
            compare(toggle.checked, true)
            PolicyBench.mendWrites()
            mouseClick(toggle)
            compare(PolicyBench.pushes, 2)
            tryCompare(toggle, "checked", false, deadline)
        }

        function test_pickerAddsOneLowerCaseEntry() {
            const screen = createTemporaryObject(geofenceComp, root)
            tryCompare(screen.list, "count", 5, deadline)
            mouseClick(screen.addButton)
            const picker = screen.picker
            tryCompare(picker, "opened", true, deadline)
            verify(picker.countries.count > 200, "every country not blocked is offered")
            verify(!picker.countries.codes().includes("cn"))
            type("FINL")
            tryCompare(picker.countries, "count", 1, deadline)
            const confirm = findChild(picker.contentItem, "confirmButton")
            verify(!confirm.enabled)
            mouseClick(findChild(picker.list, "country_fi"))
            compare(picker.countries.selection, "fi")
            verify(confirm.enabled)
            picker.search.field.forceActiveFocus()
            keyClick(Qt.Key_Return) // the default button
            tryCompare(picker, "visible", false, deadline)
            compare(screen.vm.searchGeographyText, "")
            compare(PolicyBench.pushes, 1)
            compare(PolicyBench.blockedCountries(), ["cn", "fi", "ir", "kp", "ru", "ua"])
            tryCompare(screen.list, "count", 6, deadline)
            waitForExtension("geo_block_prefs", "fi", true)
        }

        // The row the keys act on: framed, and inside the list's visible part.
        function verifyCurrentShown(picker, index) {
            compare(picker.list.currentIndex, index)
            const item = picker.list.currentItem
            verify(item !== null, "no current row")
            compare(item.objectName, "country_" + picker.countries.codes()[index])
            verify(findChild(item, "rowBackground").border.width > 0, "the current row is not framed")
            verify(item.y >= picker.list.contentY && item.y + item.height <= picker.list.contentY + picker.list.height,
                   "the current row is scrolled out of sight")
        }
        function openPickerByKeyboard(screen) {
            screen.addButton.forceActiveFocus()
            keyClick(Qt.Key_Space)
            tryCompare(screen.picker, "opened", true, deadline)
            verify(screen.picker.search.field.activeFocus, "the search field does not have the keyboard")
        }

        function test_pickerFromTheKeyboard() {
            const screen = createTemporaryObject(geofenceComp, root)
            tryCompare(screen.list, "count", 5, deadline)
            const picker = screen.picker
            const confirm = findChild(picker.contentItem, "confirmButton")
            const dismiss = findChild(picker.contentItem, "dismissButton")

            // "swe" leaves Sweden; Return picks it, Return again blocks it.
            openPickerByKeyboard(screen)
            type("swe")
            compare(picker.countries.codes(), ["se"])
            verifyCurrentShown(picker, 0)
            keyClick(Qt.Key_Return)
            compare(picker.countries.selection, "se")
            verify(picker.opened)
            compare(PolicyBench.pushes, 0)
            keyClick(Qt.Key_Return)
            tryCompare(picker, "visible", false, deadline)
            compare(PolicyBench.pushes, 1)
            verify(PolicyBench.blockedCountries().includes("se"))
            waitForExtension("geo_block_prefs", "se", true)

            // Accents and case are not needed to find a country (New Zealand holds "aland" too).
            openPickerByKeyboard(screen)
            type("aland")
            compare(picker.countries.codes(), ["nz", "ax"])
            for (let i = 0; i < 5; ++i) keyClick(Qt.Key_Backspace)
            type("ALAND")
            compare(picker.countries.codes(), ["nz", "ax"])
            for (let i = 0; i < 5; ++i) keyClick(Qt.Key_Backspace)

            // The arrows move the current row from the search field and, after Tab, in the list; it stays in
            // sight; Space picks it; Tab goes on to Dismiss and Confirm, and Return there blocks the country.
            type("land")
            const rows = picker.countries.codes()
            verify(rows.length > 15, rows.join(","))
            verifyCurrentShown(picker, 0)
            for (let i = 0; i < 14; ++i) keyClick(Qt.Key_Down)
            verifyCurrentShown(picker, 14)
            keyClick(Qt.Key_Up)
            verifyCurrentShown(picker, 13)
            verify(picker.search.field.activeFocus)
            compare(picker.countries.selection, "")
            keyClick(Qt.Key_Tab)
            verify(picker.list.activeFocus, "Tab does not reach the list")
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Down)
            verifyCurrentShown(picker, 15)
            keyClick(Qt.Key_Space)
            compare(picker.countries.selection, rows[15])
            verify(confirm.enabled)
            keyClick(Qt.Key_Tab)
            verify(dismiss.activeFocus, "Tab does not reach Dismiss")
            keyClick(Qt.Key_Tab)
            verify(confirm.activeFocus, "Tab does not reach Confirm")
            keyClick(Qt.Key_Return)
            tryCompare(picker, "visible", false, deadline)
            compare(PolicyBench.pushes, 2)
            verify(PolicyBench.blockedCountries().includes(rows[15]))

            // Escape leaves everything as it was.
            openPickerByKeyboard(screen)
            type("nor")
            keyClick(Qt.Key_Return)
            verify(picker.countries.selection !== "")
            keyClick(Qt.Key_Escape)
            tryCompare(picker, "visible", false, deadline)
            compare(PolicyBench.pushes, 2)
            compare(screen.vm.searchGeographyText, "")
        }

        function test_geofenceRemovalByCode() {
            const screen = createTemporaryObject(geofenceComp, root)
            tryCompare(screen.list, "count", 5, deadline)
            // Iran and Russia ticked; then a country that sorts first arrives.
            for (const code of ["ir", "ru"]) screen.vm.toggle(code)
            screen.vm.addCountry("af")
            compare(PolicyBench.pushes, 1)
            mouseClick(screen.removeButton)
            tryCompare(screen.confirmDialog, "opened", true, deadline)
            mouseClick(findChild(screen.confirmDialog.contentItem, "deleteButton"))
            compare(PolicyBench.blockedCountries(), ["af", "cn", "kp", "ua"])
            compare(PolicyBench.pushes, 2)
            waitForExtension("geo_block_prefs", "ru", false)
        }
    }
}
