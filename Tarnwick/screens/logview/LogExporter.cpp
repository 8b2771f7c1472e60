/*
 * Saves the log through QSaveFile and suggests where to put it. In exportLog, failures after the
 * empty-URL check go through one lambda, so the log message, lastError and the false result stay
 * together.
 */
#include "Tarnwick/screens/logview/LogExporter.h"

#include "Tarnwick/common/AppLogger.h"

#include <QDir>
#include <QSaveFile>
#include <QStandardPaths>

namespace tw::app {

bool LogExporter::exportLog(const QStringList& items, const QUrl& destination) {
    // Leaves lastError as the previous export set it.
    if (destination.isEmpty()) return false;
    appLogger().info("Save the file to %s", destination.toDisplayString().toStdString());

    auto fail = [this, &destination](const QString& reason) {
        appLogger().error("Failed to export the log to %{public}s: %{public}s",
                          destination.toDisplayString().toStdString(), reason.toStdString());
        setLastError(reason);
        return false;
    };
    if (!destination.isLocalFile()) return fail(tr("The log can only be saved to a local file."));

    QSaveFile file(destination.toLocalFile());
    if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
    const QByteArray text = items.join(QString()).toUtf8();
    // Compares bytes with bytes, as the text is already UTF-8; an error (-1) and a short write
    // both fail here.
    if (file.write(text) != text.size()) {
        // Taken before cancelWriting() so the message kept is that of the failed write.
        const QString reason = file.errorString();
        file.cancelWriting();
        return fail(reason);
    }
    // The destination is replaced only here, so success cannot be reported earlier.
    if (!file.commit()) return fail(file.errorString());
    setLastError(QString());
    return true;
}

QUrl LogExporter::suggestedDestination() const {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty()) folder = QDir::homePath();
    return QUrl::fromLocalFile(QDir(folder).filePath(QString::fromLatin1(kSuggestedName)));
}

// Two failures in a row with the same text signal once.
void LogExporter::setLastError(const QString& error) {
    if (error == m_lastError) return;
    m_lastError = error;
    emit lastErrorChanged();
}

} // namespace tw::app
