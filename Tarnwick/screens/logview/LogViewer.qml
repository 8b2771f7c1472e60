import QtQuick

// The tray helper's log window content: the log view without "Export".
LogView {
    canExport: false
}
