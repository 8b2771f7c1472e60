#include "Tarnwick/control/EventLogService.h"

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/common/MainQueue.h"
#include "Tarnwick/control/AppPlatform.h"

#include <QPointer>

#include <algorithm>
#include <charconv>

namespace tw::app {

namespace {

const oslog::Logger& log() {
    return appLogger();
}

/// Events older than this at load time are dropped.
constexpr double kMaximumAgeSeconds = 48 * 3600.0;

} // namespace

std::optional<std::int64_t> parsePort(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    // One sign at most: from_chars reads a '-' itself (so the most negative 64-bit value stays in range) but
    // no '+'.
    std::string_view number = *text;
    if (number.front() == '+') number.remove_prefix(1);
    std::string_view digits = number;
    if (number.size() == text->size() && number.front() == '-') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

EventItem makeEventItem(const EventLog& event) {
    return EventItem{event.timestamp,
                     event.ipAddress.value_or(""),
                     event.processName.value_or(""),
                     event.hostname.value_or(""),
                     parsePort(event.port),
                     event.threatType};
}

EventLogService::EventLogService(std::shared_ptr<platform::DefaultsSuite> groupDefaults, BlockStats& statsService,
                                 BlockEvent& eventsService, AppCalendar calendar, QObject* parent)
    : QObject(parent), m_suite(std::move(groupDefaults)), m_statsService(statsService), m_eventsService(eventsService),
      m_calendar(std::move(calendar)) {
    qRegisterMetaType<EventLog>();
    loadEvents();
}

EventLogService::~EventLogService() {
    flush();
    m_writer.shutdown();
}

EventLogService& EventLogService::shared() {
    static EventLogService* service = [] {
        auto& platform = AppPlatform::system();
        return new EventLogService(platform.groupDefaults, BlockStats::shared(), BlockEvent::shared(),
                                   platform.calendar);
    }();
    return *service;
}

void EventLogService::feed(const EventLog& event) {
    m_statsService.recordBlock(event.threatType, std::nullopt, event.timestamp);
    m_eventsService.addEvent(makeEventItem(event));
}

void EventLogService::addEvent(const EventLog& event) {
    // The extension reports a block that it recorded right as the app connected both in the log it pushes and on
    // its own: the list holds it once.
    if (!event.id.empty() && m_ids.contains(event.id)) {
        log().info("Event %{public}@ is listed already", event.id);
        return;
    }
    if (m_events.size() >= limit) {
        // The oldest goes: a pushed log is stored oldest first behind the live events, so the last entry may be
        // the newest of all.
        auto oldest = m_events.begin();
        for (auto it = m_events.begin(); it != m_events.end(); ++it)
            if (it->timestamp <= oldest->timestamp) oldest = it;
        const EventLog removed = *oldest;
        m_events.erase(oldest);
        if (auto id = m_ids.find(removed.id); id != m_ids.end()) m_ids.erase(id);
        emit eventRemoved(removed);
    }
    m_events.insert(m_events.begin(), event);
    m_ids.insert(event.id);
    emit eventAdded(event);
    emit eventsChanged();
    // Stored once per turn of the main thread: a burst of events is written once, with all of them.
    if (!m_savePending) {
        m_savePending = true;
        QPointer<EventLogService> self(this);
        MainQueue::async([self] {
            if (!self || !self->m_savePending) return;
            self->m_savePending = false;
            self->saveEvents();
        });
    }
    feed(event);
}

void EventLogService::saveEvents() {
    m_savePending = false;
    // The writer encodes and writes a copy of the list; a burst of saves before it gets to them is written once.
    auto events = std::make_shared<const std::vector<EventLog>>(m_events);
    bool queue = false;
    {
        std::lock_guard lock(m_latestMutex);
        m_latest = std::move(events);
        queue = !m_writeQueued;
        m_writeQueued = true;
    }
    if (!queue) return;
    m_writer.async([this] {
        std::shared_ptr<const std::vector<EventLog>> latest;
        {
            std::lock_guard lock(m_latestMutex);
            latest = m_latest;
            m_writeQueued = false;
        }
        if (!m_suite || !m_suite->set(sharedDefaultsKey, encodeList(*latest))) {
            log().error("Error saving events JSON: %s", "the app-group suite could not be written");
        }
    });
}

void EventLogService::flush() {
    if (m_savePending) saveEvents();
    m_writer.drain();
}

std::optional<std::vector<EventLog>> EventLogService::decodeEvents() {
    std::shared_ptr<const std::vector<EventLog>> latest;
    {
        std::lock_guard lock(m_latestMutex);
        latest = m_latest; // what the suite holds once the writer is through
    }
    if (latest) return keepRecent(*latest);
    return decodeEvents(m_suite ? m_suite->string(sharedDefaultsKey) : std::nullopt);
}

std::optional<std::vector<EventLog>> EventLogService::decodeEvents(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // A record that cannot be read costs that record only.
    auto decoded = decodeListSkipping<EventLog>(*text, [](std::size_t index, const DecodingError& error) {
        log().error("Skipping event %ld of %{public}@: %s", static_cast<long>(index), sharedDefaultsKey,
                    error.description());
    });
    if (!decoded) {
        log().error("Error decoding events JSON Local: %s", decoded.error().description());
        return std::nullopt;
    }
    return keepRecent(std::move(*decoded));
}

std::optional<std::vector<EventLog>> EventLogService::keepRecent(std::vector<EventLog> events) const {
    const double cutoff = m_calendar.now() - kMaximumAgeSeconds;
    std::erase_if(events, [cutoff](const EventLog& event) { return event.timestamp < cutoff; });
    if (events.size() > limit) {
        // The newest `limit` by time, in their stored order; of equal times the later ones, as a pushed log is
        // stored oldest first.
        std::vector<std::size_t> order(events.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::nth_element(order.begin(), order.begin() + limit, order.end(), [&events](std::size_t a, std::size_t b) {
            return events[a].timestamp != events[b].timestamp ? events[a].timestamp > events[b].timestamp : a > b;
        });
        std::vector<bool> keep(events.size(), false);
        for (std::size_t i = 0; i < limit; ++i)
            keep[order[i]] = true;
        std::vector<EventLog> newest;
        newest.reserve(limit);
        for (std::size_t i = 0; i < events.size(); ++i)
            if (keep[i]) newest.push_back(std::move(events[i]));
        events = std::move(newest);
    }
    if (events.empty()) return std::nullopt;
    return events;
}

void EventLogService::loadEvents() {
    loadEvents(decodeEvents());
}

void EventLogService::loadEvents(std::optional<std::vector<EventLog>> decoded) {
    resetEvents();
    if (decoded) m_events = std::move(*decoded);
    for (const auto& event : m_events)
        m_ids.insert(event.id);
    saveEvents();
    // Fed in order, published as one change each: the tables and the list are rebuilt, not stepped through.
    std::vector<BlockStats::Block> blocks;
    std::vector<EventItem> items;
    blocks.reserve(m_events.size());
    items.reserve(m_events.size());
    for (const auto& event : m_events) {
        blocks.push_back({event.threatType, std::nullopt, event.timestamp});
        items.push_back(makeEventItem(event));
    }
    m_statsService.recordBlocks(blocks);
    m_eventsService.addEvents(items);
    emit eventsReset();
    emit eventsChanged();
}

void EventLogService::resetEvents() {
    m_events.clear();
    m_ids.clear();
    m_statsService.setStatsToday({});
    m_statsService.setStatsYesterday({});
    m_eventsService.clear();
    emit eventsReset();
    emit eventsChanged();
}

void EventLogService::reloadFromDefaults(const std::string& eventLog) {
    // The pushed text replaces the stored log; what is kept of it (the last 48 hours, the newest 1000) is what
    // the load stores.
    loadEvents(decodeEvents(eventLog));
}

} // namespace tw::app
