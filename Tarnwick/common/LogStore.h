#pragma once

// The lines of the program's own log for its log window: the entries this process wrote since the latest boot
// (from 1 s after it), whose subsystem is the program's bundle identifier, or it followed by ".filter" or
// ".helper", each as "[" date "] [" category "] " message, oldest first. The app and the tray helper both use it.
//
// fetchEntries reads the journal on a worker thread and publishes the lines on the main thread in one assignment;
// the main thread never waits for the disk. Of fetches that overlap, the last one's lines stay. When a fetch leaves
// nothing to show, emptyText says why: the log goes to standard error (no journal on this system, or
// TARNWICK_LOG_STDERR), the journal could not be read, or nothing was logged yet.

#include "platform/oslog/LogReader.h"

#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw::app {

class LogStore : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QStringList entries READ entries NOTIFY entriesChanged)
    /// Why there are no entries to show, as a sentence; empty while there are entries or before the first fetch.
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY emptyTextChanged)

public:
    using Reader =
        std::function<Expected<std::vector<oslog::LogRecord>, std::string>(const std::vector<std::string>& subsystems)>;

    /// Reads the journal; the subsystems come from the main bundle identifier.
    explicit LogStore(QObject* parent = nullptr);
    /// Reads with `reader`; the subsystems come from `bundleIdentifier`.
    LogStore(Reader reader, std::string bundleIdentifier, QObject* parent = nullptr);
    ~LogStore() override;

    QStringList entries() const { return m_entries; }
    QString emptyText() const { return m_emptyText; }
    /// The three subsystems that are kept, in order.
    const std::vector<std::string>& subsystems() const { return m_subsystems; }

    /// Replaces the entries with the lines read now. A failure to read is logged; the entries stay.
    Q_INVOKABLE void fetchEntries();

    /// One line: "[" date "] [" category "] " message, the date in the locale's short date and time with seconds.
    static QString formatLine(const oslog::LogRecord& record, const QLocale& locale = QLocale());

signals:
    void entriesChanged();
    void emptyTextChanged();
    /// After each fetch, whether it read anything or not.
    void fetchFinished();

private:
    /// Says why there is nothing to show, after a fetch; `readError` when the read failed.
    void explainEmpty(const std::optional<std::string>& readError);

    Reader m_reader;
    std::vector<std::string> m_subsystems;
    QStringList m_entries;
    QString m_emptyText;
    std::shared_ptr<std::atomic<unsigned>> m_generation = std::make_shared<std::atomic<unsigned>>(0);
};

} // namespace tw::app
