/*
 * Fetches log records on a pool thread, formats them there, and hands the finished lines to the
 * main thread, where all members that QML sees are changed. A generation counter, shared with the
 * running fetches, lets a result be recognised as outdated when a newer fetch has started or the
 * store is gone. After each accepted result, explainEmpty brings the explanatory text in line with
 * the entries.
 */
#include "Tarnwick/common/LogStore.h"

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/common/MainQueue.h"
#include "shared/SharedDefaults.h"

#include <QPointer>
#include <QThreadPool>

#include <cmath>

namespace tw::app {

LogStore::LogStore(QObject* parent)
    : LogStore([](const std::vector<std::string>& subsystems) { return oslog::readProcessLog(subsystems); },
               mainBundleIdentifier(), parent) {}

LogStore::LogStore(Reader reader, std::string bundleIdentifier, QObject* parent)
    : QObject(parent), m_reader(std::move(reader)), m_subsystems{bundleIdentifier, bundleIdentifier + ".filter",
                                                                 bundleIdentifier + ".helper"} {}

LogStore::~LogStore() {
    ++*m_generation; // a read under way publishes nothing
}

QString LogStore::formatLine(const oslog::LogRecord& record, const QLocale& locale) {
    // Record times are seconds since 1970; rounding to the nearest millisecond turns 12.3456 into
    // 12346 ms.
    const auto ms = static_cast<qint64>(std::llround(record.time * 1000.0));
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms);
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    // Short formats usually lack seconds: "HH:mm" becomes "HH:mm:ss", and "h:mm AP" becomes
    // "h:mm:ss AP". A format that already has an "s" is left as it is.
    if (!timeFormat.contains('s')) timeFormat.replace("mm", "mm:ss");
    const QString date =
        locale.toString(at.date(), QLocale::ShortFormat) + " " + locale.toString(at.time(), timeFormat);
    return "[" + date + "] [" + QString::fromStdString(record.category) + "] " + QString::fromStdString(record.message);
}

// The order of the cases matters: existing entries win even over a read error, because a failed
// fetch keeps the old lines on show. A log sent to standard error is named before any read error.
void LogStore::explainEmpty(const std::optional<std::string>& readError) {
    QString text;
    if (!m_entries.isEmpty()) {
        text.clear();
    } else if (oslog::destination() == oslog::Destination::stderr_) {
        // Nothing of this program is in the journal then: say where its lines went.
        text = oslog::stderrForced() ? tr("This program writes its log to standard error (TARNWICK_LOG_STDERR is set), "
                                          "not to the system journal, so there is nothing to show here.")
                                     : tr("This system has no journal: this program writes its log to standard error, "
                                          "so there is nothing to show here.");
    } else if (readError) {
        text = tr("The log could not be read: %1").arg(QString::fromStdString(*readError));
    } else {
        text = tr("Nothing has been logged yet.");
    }
    // Notifies only on a real change, so repeated fetches with the same outcome do not disturb
    // bindings.
    if (text == m_emptyText) return;
    m_emptyText = text;
    emit emptyTextChanged();
}

void LogStore::fetchEntries() {
    // Taking a new number outdates every fetch still under way. If fetches 1 and 2 overlap, the
    // counter stands at 2 and the result of 1 is discarded.
    const unsigned generation = ++*m_generation;
    QPointer<LogStore> self(this);
    // The task gets copies of the reader, subsystems and locale, so it never touches the store
    // from the worker thread; self is only passed along and first examined on the main thread.
    QThreadPool::globalInstance()->start(
        [self, generation, current = m_generation, reader = m_reader, subsystems = m_subsystems, locale = QLocale()] {
            auto records = reader(subsystems);
            QStringList lines;
            if (records) {
                lines.reserve(qsizetype(records->size()));
                for (const auto& record : *records)
                    lines.push_back(formatLine(record, locale));
            }
            MainQueue::async([self, generation, current, records = std::move(records), lines = std::move(lines)] {
                // The counter is held by shared pointer, so it outlives the store. An outdated
                // result ends here without any signal, fetchFinished included.
                if (!self || *current != generation) return;
                if (!records) {
                    appLogger().error("%{public}s", records.error());
                } else {
                    self->m_entries = lines;
                    emit self->entriesChanged();
                }
                // Must follow the assignment above, since explainEmpty looks at m_entries, and
                // comes before fetchFinished so that listeners find the matching text.
                self->explainEmpty(records ? std::nullopt : std::optional<std::string>(records.error()));
                emit self->fetchFinished();
            });
        });
}

} // namespace tw::app
