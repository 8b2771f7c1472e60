#pragma once

// The app's store of block events: the EventLog records that the screens show, kept as JSON text under
// "events_log" in the app-group suite. Filled one at a time when the extension reports a blocked flow and whole
// when it pushes its own log; every event that enters is also counted (BlockStats) and listed (BlockEvent).
// Lives on the main thread. The list is encoded and written by a writer thread of its own, the latest list last, so
// the main thread never waits on the encoding or the disk and a burst of events is written once.

#include "Tarnwick/control/AppCalendar.h"
#include "Tarnwick/control/BlockEvent.h"
#include "Tarnwick/control/BlockStats.h"
#include "platform/defaults/DefaultsSuite.h"
#include "platform/xpc/WorkQueue.h"
#include "shared/EventLog.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

Q_DECLARE_METATYPE(tw::EventLog)

namespace tw::app {

class EventLogService : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app has one event log")

public:
    static constexpr std::size_t limit = 1000;
    static constexpr const char* sharedDefaultsKey = "events_log";

    /// Takes the two shared models and loads the stored events.
    EventLogService(std::shared_ptr<platform::DefaultsSuite> groupDefaults, BlockStats& statsService,
                    BlockEvent& eventsService, AppCalendar calendar, QObject* parent = nullptr);
    /// Writes what is still queued.
    ~EventLogService() override;

    /// The app's instance over AppPlatform::system() and the shared models, created on first use.
    static EventLogService& shared();

    /// The list, newest first for live events; a pushed log keeps its stored order.
    const std::vector<EventLog>& events() const { return m_events; }

    /// Records one new event: in front of the list (dropping the oldest at 1000), stored, counted and listed. An
    /// event whose id the list holds already is not taken again.
    void addEvent(const EventLog& event);
    /// Replaces the stored log with the extension's and reloads.
    void reloadFromDefaults(const std::string& eventLog);
    /// Rebuilds the list, the statistics and the block list from the stored log, dropping events older than 48 h
    /// and keeping the newest 1000.
    void loadEvents();
    /// Has the writer store the list as JSON.
    void saveEvents();
    /// The stored log, decoded, pruned by age and cut to the newest 1000; nothing when absent, undecodable or
    /// empty.
    std::optional<std::vector<EventLog>> decodeEvents();
    /// Empties the list, both statistics tables and the block list.
    void resetEvents();

    /// Waits until the stored text is written (tests, quitting).
    void flush();

signals:
    void eventsChanged();
    /// A live event put in front.
    void eventAdded(const tw::EventLog& event);
    /// An event dropped to make room.
    void eventRemoved(const tw::EventLog& event);
    /// The whole list replaced (emptied, or loaded).
    void eventsReset();

private:
    void feed(const EventLog& event);
    void loadEvents(std::optional<std::vector<EventLog>> decoded);
    std::optional<std::vector<EventLog>> decodeEvents(const std::optional<std::string>& text);
    /// The events of the last 48 hours, at most the newest 1000, in their order; nothing when none is left.
    std::optional<std::vector<EventLog>> keepRecent(std::vector<EventLog> events) const;

    std::shared_ptr<platform::DefaultsSuite> m_suite;
    BlockStats& m_statsService;
    BlockEvent& m_eventsService;
    AppCalendar m_calendar;
    std::vector<EventLog> m_events;
    /// The ids of m_events.
    std::unordered_multiset<std::string> m_ids;
    bool m_savePending = false;

    /// The list handed to the writer last (what the suite holds once it is written).
    std::mutex m_latestMutex;
    std::shared_ptr<const std::vector<EventLog>> m_latest;
    bool m_writeQueued = false;
    platform::WorkQueue m_writer{"com.tarnwick.app.eventlog"};
};

/// The block-list row of an event.
EventItem makeEventItem(const EventLog& event);
/// A port text read as a decimal integer: an optional "+" or "-", then digits only, within 64 bits.
std::optional<std::int64_t> parsePort(const std::optional<std::string>& text);

} // namespace tw::app
