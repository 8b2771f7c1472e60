#pragma once

// The log window's export: writes the log text to the file the user chose in the save panel.
//
// The text goes to a temporary file beside the destination that replaces it only once it is complete, so a
// failed write (no permission, disk full, a directory in the way) leaves the earlier file whole. A failure is
// logged with its reason, kept in `lastError` for the window to show, and returned as false.

#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace tw::app {

class LogExporter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    /// Why the last export failed; empty after a success or before any export.
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
    /// Where the save panel starts: "Tarnwick.log" in the user's documents folder.
    Q_PROPERTY(QUrl suggestedDestination READ suggestedDestination CONSTANT)
public:
    using QObject::QObject;

    /// The save panel's settings.
    static constexpr const char* kPanelTitle = "Tarnwick Log";
    static constexpr const char* kSuggestedName = "Tarnwick.log";

    /// Writes the items joined without separator (the window hands in one item: the whole log) as UTF-8 to
    /// `destination`, a local file URL from the save panel. An empty URL is a cancelled panel: false, and
    /// nothing logged or written. True only when the file was written whole.
    Q_INVOKABLE bool exportLog(const QStringList& items, const QUrl& destination);

    QString lastError() const { return m_lastError; }
    QUrl suggestedDestination() const;

signals:
    void lastErrorChanged();

private:
    void setLastError(const QString& error);

    QString m_lastError;
};

} // namespace tw::app
