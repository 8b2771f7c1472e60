import QtQuick
import Tarnwick.LogView

// The helper's "log-viewer" window: the log without "Export". Nothing in the helper opens it.
LogWindow {
    objectName: "log-viewer"
    title: "Log"
    canExport: false
    visible: false
}
