#include "com_tarnwick_macos_agent_filter/services/EventService.h"

#include "platform/oslog/OSLog.h"

#include <chrono>

namespace tw {

namespace {

double systemNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

EventService::EventService(std::shared_ptr<platform::DefaultsSuite> groupDefaults, Clock clock)
    : m_groupDefaults(std::move(groupDefaults)), m_clock(std::move(clock)) {}

EventService::~EventService() {
    m_writer.shutdown(); // runs a write still queued
}

double EventService::now() const {
    return m_clock ? m_clock() : systemNow();
}

void EventService::addEvent(EventLog event) {
    bool queueWrite = false;
    {
        std::lock_guard lock(m_mutex);
        m_pending.push_back(std::move(event));
        queueWrite = !m_writeQueued;
        m_writeQueued = true;
    }
    if (queueWrite) m_writer.async([this] { writePending(); });
}

void EventService::flush() {
    m_writer.drain();
}

void EventService::writePending() {
    std::vector<EventLog> added;
    {
        std::lock_guard lock(m_mutex);
        added.swap(m_pending);
        m_writeQueued = false;
    }
    if (added.empty()) return;

    // Each event is added as if alone: read and prune what is stored, drop the oldest entry when the log is
    // full, append. Doing that for the whole batch on one read and one write gives the same log.
    std::vector<EventLog> events = storedEvents();
    for (auto& event : added) {
        if (events.size() >= limit) {
            // The smallest timestamp goes; among equals the earliest in the list.
            std::size_t oldest = 0;
            for (std::size_t i = 1; i < events.size(); ++i) {
                if (events[i].timestamp < events[oldest].timestamp) oldest = i;
            }
            events.erase(events.begin() + static_cast<std::ptrdiff_t>(oldest));
        }
        events.push_back(std::move(event));
    }
    if (!m_groupDefaults) return;
    platform::PropertyValue text(encodeList(events));
    if (!m_groupDefaults->set(sharedDefaultsKey, text)) {
        oslog::defaultLog().error("Agent: Error saving events JSON: %{public}@",
                                  "the defaults suite could not be written");
        m_lastWritten.reset();
        return;
    }
    m_lastWritten = std::move(text);
    m_lastEvents = std::move(events);
}

std::vector<EventLog> EventService::storedEvents() {
    if (!m_groupDefaults) return {};
    auto stored = m_groupDefaults->object(sharedDefaultsKey);
    if (!stored || !stored->string()) return {};
    // The log as this service last wrote it needs no decoding again; only pruning, as time went on.
    const std::string* last = m_lastWritten ? m_lastWritten->string() : nullptr;
    if (last && (last == stored->string() || *last == *stored->string())) {
        std::vector<EventLog> events = std::move(m_lastEvents);
        m_lastWritten.reset();
        const double cutoff = now() - maximumAge;
        std::erase_if(events, [cutoff](const EventLog& e) { return e.timestamp < cutoff; });
        return events;
    }
    return loadEvents(*stored->string()).value_or(std::vector<EventLog>{});
}

void EventService::saveEvents(const std::vector<EventLog>& events) {
    if (!m_groupDefaults) return;
    if (!m_groupDefaults->set(sharedDefaultsKey, encodeList(events))) {
        oslog::defaultLog().error("Agent: Error saving events JSON: %{public}@",
                                  "the defaults suite could not be written");
    }
}

std::optional<std::vector<EventLog>> EventService::loadEvents(const std::string& text) const {
    std::vector<EventLog> events;
    // One record that cannot be read (a wrong type, a missing member) costs that record, not the log.
    auto decoded = decodeListSkipping<EventLog>(text, [](std::size_t index, const DecodingError& error) {
        oslog::defaultLog().error("Agent: Skipping event %ld of %{public}@: %s", static_cast<long>(index),
                                  sharedDefaultsKey, error.description());
    });
    if (decoded) {
        events = std::move(*decoded);
    } else {
        oslog::defaultLog().error("Agent: Error decoding events JSON filter: %s", decoded.error().description());
    }
    // Keep what is not older than 48 hours; an event exactly at the cut-off stays.
    const double cutoff = now() - maximumAge;
    std::erase_if(events, [cutoff](const EventLog& e) { return e.timestamp < cutoff; });
    if (events.empty()) return std::nullopt;
    return events;
}

std::optional<std::string> EventService::loadEventsString() const {
    if (!m_groupDefaults) return std::nullopt;
    auto value = m_groupDefaults->object(sharedDefaultsKey);
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
}

} // namespace tw
