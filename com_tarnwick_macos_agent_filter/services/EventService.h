#pragma once

// The daemon's event log: every block it raised, as one JSON text under "events_log" in the app-group suite, so
// that the desktop app can show blocks that happened while it was not connected.
//
// The log keeps at most 1000 events and none older than 48 hours. Adding an event never waits for the disk:
// the flow thread hands the event over and returns, and the service's own thread applies the queued events in
// order (read the stored log, prune it, drop the oldest when full, append) and writes the result once. Events
// added at the same time are all kept.

#include "platform/defaults/DefaultsSuite.h"
#include "platform/xpc/WorkQueue.h"
#include "shared/EventLog.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tw {

class EventService {
public:
    static constexpr std::size_t limit = 1000;
    static constexpr const char* sharedDefaultsKey = "events_log";
    /// How long an event stays in the log.
    static constexpr double maximumAge = 48 * 3600.0;

    /// Seconds since 1970, now.
    using Clock = std::function<double()>;

    /// The log in `groupDefaults` (none: nothing is ever stored or read).
    explicit EventService(std::shared_ptr<platform::DefaultsSuite> groupDefaults, Clock clock = {});
    /// Writes the events still queued.
    ~EventService();

    /// The process's service: the one installed, else one over the shared settings' suite.
    static EventService& shared();
    static void installShared(std::shared_ptr<EventService> instance);

    /// Records one event; returns at once.
    void addEvent(EventLog event);
    /// Waits until every event added before the call is stored.
    void flush();

    /// Stores the list as the whole log.
    void saveEvents(const std::vector<EventLog>& events);
    /// Decodes a stored log and drops the events older than 48 hours; none when nothing is left or the text
    /// cannot be decoded (which is logged). A record that cannot be read is skipped (logged with its index);
    /// the others are kept.
    std::optional<std::vector<EventLog>> loadEvents(const std::string& text) const;
    /// The stored log's text as it is; none when nothing is stored.
    std::optional<std::string> loadEventsString() const;

private:
    void writePending();
    /// The stored log, pruned (on the writer thread).
    std::vector<EventLog> storedEvents();
    double now() const;

    std::shared_ptr<platform::DefaultsSuite> m_groupDefaults;
    Clock m_clock;
    std::mutex m_mutex;
    std::vector<EventLog> m_pending;
    bool m_writeQueued = false;
    // What the writer last stored, decoded: the next batch starts from it while the suite still holds it.
    std::optional<platform::PropertyValue> m_lastWritten;
    std::vector<EventLog> m_lastEvents;
    platform::WorkQueue m_writer{"com.agent.eventLogQueue"};
};

} // namespace tw
