import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Updates

// "Software Update": a check under way (Cancel), the release found (its version and notes, Install or Later), the
// download's progress, the installation, nothing found, what went wrong, or that this build does not check for
// updates. On screen while the model has something to show.
ApplicationWindow {
    id: window
    required property SoftwareUpdate model

    title: qsTr("Software Update")
    visible: model.shown
    width: 540
    height: 360
    minimumWidth: 440
    minimumHeight: 240
    color: ThemeManager.colors.windowBackground
    Component.onCompleted: ThemeManager.applyPalette(window)
    // Closed by the window manager (or the app quitting): the same as the window's own close; an offer closed is
    // "Later", an update under way goes on.
    onClosing: window.model.close()

    readonly property bool offering: model.stage === SoftwareUpdate.Found
    readonly property bool checking: model.stage === SoftwareUpdate.Checking
    readonly property bool working: model.stage === SoftwareUpdate.Downloading
                                    || model.stage === SoftwareUpdate.Installing

    // The texts' column is a layout of its own, not nested in another: a nested layout whose size stays the same
    // is not laid out again when its items change (a bar shown for a new stage stayed where it was made, over
    // the headline).
    Item {
        id: content
        anchors.fill: parent
        anchors.margins: 20

        AssetImage {
            id: appIcon
            anchors.left: parent.left
            anchors.top: parent.top
            name: "AppIcon"
            width: 64
            height: 64
            Accessible.name: qsTr("Tarnwick")
        }

        ColumnLayout {
            anchors.left: appIcon.right
            anchors.leftMargin: 16
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            spacing: 10

            Label {
                objectName: "headline"
                Layout.fillWidth: true
                Layout.minimumHeight: implicitHeight
                font.pixelSize: Fonts.title3
                font.bold: true
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: {
                    switch (window.model.stage) {
                    case SoftwareUpdate.Checking: return qsTr("Checking for updates\u2026")
                    case SoftwareUpdate.Unavailable: return qsTr("This build does not check for updates")
                    case SoftwareUpdate.Found: return qsTr("A new version of Tarnwick is available")
                    case SoftwareUpdate.NotFound: return qsTr("Tarnwick is up to date")
                    case SoftwareUpdate.Downloading: return qsTr("Downloading Tarnwick %1\u2026").arg(window.model.version)
                    case SoftwareUpdate.Installing: return qsTr("Installing Tarnwick %1\u2026").arg(window.model.version)
                    case SoftwareUpdate.Failed:
                        return window.model.checkFailed ? qsTr("Tarnwick could not check for updates")
                                                        : qsTr("The update failed")
                    default: return ""
                    }
                }
            }
            Label {
                objectName: "detail"
                Layout.fillWidth: true
                Layout.minimumHeight: implicitHeight
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: ThemeManager.colors.secondary
                text: {
                    switch (window.model.stage) {
                    case SoftwareUpdate.Unavailable:
                        return qsTr("It was built without the address and key that updates need. New versions "
                                    + "come from where this copy came from.")
                    case SoftwareUpdate.Found:
                        return qsTr("Tarnwick %1 is available. The filter stops while the update is installed "
                                    + "and starts again with the new version.").arg(window.model.version)
                    case SoftwareUpdate.NotFound:
                        return qsTr("This is the newest version available.")
                    case SoftwareUpdate.Installing:
                        return qsTr("The system may ask for your password.")
                    case SoftwareUpdate.Failed:
                        return window.model.checkFailed ? window.model.errorText
                                                        : qsTr("%1 Nothing was installed.").arg(window.model.errorText)
                    default: return ""
                    }
                }
                visible: text.length > 0
            }

            Label {
                visible: window.offering && window.model.releaseNotes.length > 0
                text: qsTr("Release notes:")
                Layout.topMargin: 4
                Layout.minimumHeight: implicitHeight
                font.bold: true
                textFormat: Text.PlainText
            }
            ScrollView {
                id: notesView
                visible: window.offering && window.model.releaseNotes.length > 0
                contentWidth: availableWidth
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 60
                Layout.preferredHeight: 120
                TextArea {
                    objectName: "releaseNotes"
                    width: notesView.availableWidth
                    readOnly: true
                    wrapMode: Text.Wrap
                    textFormat: TextEdit.PlainText
                    text: window.model.releaseNotes
                    Accessible.name: qsTr("Release notes")
                }
            }

            ProgressBar {
                objectName: "progress"
                visible: window.working || window.checking
                Layout.fillWidth: true
                from: 0
                to: 1
                value: window.model.progress
                indeterminate: !(window.model.stage === SoftwareUpdate.Downloading)
                Accessible.name: window.model.stage === SoftwareUpdate.Downloading ? qsTr("Download progress")
                                                                                   : qsTr("Working")
            }
            Label {
                objectName: "progressText"
                visible: window.model.stage === SoftwareUpdate.Downloading
                text: window.model.progressText
                textFormat: Text.PlainText
                color: ThemeManager.colors.secondary
            }

            Item { Layout.fillHeight: true; visible: !window.offering }

            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 8
                Button {
                    objectName: "cancel"
                    visible: window.checking
                    text: qsTr("Cancel")
                    focus: window.checking
                    onClicked: window.model.cancel()
                }
                Button {
                    objectName: "later"
                    visible: window.offering
                    text: qsTr("Later")
                    onClicked: window.model.later()
                }
                Button {
                    objectName: "install"
                    visible: window.offering
                    text: qsTr("Install")
                    highlighted: true
                    focus: window.offering
                    onClicked: window.model.install()
                }
                Button {
                    objectName: "ok"
                    visible: !window.offering && !window.working && !window.checking
                    text: qsTr("OK")
                    highlighted: true
                    focus: !window.offering && !window.working && !window.checking
                    onClicked: window.model.close()
                }
            }
        }
    }

    // Return is the default button's (Install, OK); a check under way has none: Escape cancels it.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: !window.working && !window.checking
        onActivated: window.offering ? window.model.install() : window.model.close()
    }
    Shortcut {
        sequences: [StandardKey.Close, "Escape"]
        onActivated: window.model.close()
    }
}
