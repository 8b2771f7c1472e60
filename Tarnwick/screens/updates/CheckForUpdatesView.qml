import QtQuick
import QtQuick.Controls
import Tarnwick.Updates

// "Check for Updates…" in the application menu: asks the app's updater to check, disabled while a check, an offer
// or an update is under way.
MenuItem {
    id: item
    property alias checkForUpdatesViewModel: model

    objectName: "checkForUpdates"
    text: qsTr("Check for Updates\u2026")
    enabled: model.canCheckForUpdates
    onTriggered: model.checkForUpdates()

    CheckForUpdatesViewModel { id: model }
}
