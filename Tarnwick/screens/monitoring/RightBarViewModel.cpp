#include "Tarnwick/screens/monitoring/RightBarViewModel.h"

#include "Tarnwick/control/EventLogService.h"
#include "Tarnwick/screens/monitoring/EventText.h"

#include <QPointer>

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace tw::app {
namespace {

// A new event, or a few aged out, are a handful of ranges; anything bigger (a pushed log, a reload) is
// cheaper for the view as one reset.
constexpr std::size_t kMaxRangesForEvents = 64;
// A new filter over thousands of events would be thousands of ranges: a reset, after which the panel puts
// itself back at the event it showed (rowNearestTo).
constexpr std::size_t kMaxRangesForFilter = 16;

// Rows are matched by the record they hold: an event that stays keeps its record from one list to the next.
std::vector<const EventLog*> keysOf(const std::vector<EventRow>& rows) {
    std::vector<const EventLog*> keys;
    keys.reserve(rows.size());
    for (const auto& r : rows) keys.push_back(r.get());
    return keys;
}

QVariant optionalText(const std::optional<std::string>& value) {
    if (!value) return {};
    return QString::fromStdString(*value);
}

} // namespace

QVariant AlertEventsModel::data(const QModelIndex& index, int role) const {
    const EventRow* row = rowAt(index);
    if (!row) return {};
    const EventLog& e = **row;
    switch (role) {
    case EventIdRole: return QString::fromStdString(e.id);
    case ThreatTypeRole: return rawValue(e.threatType);
    case TitleRole: return titleOf(e.threatType);
    case ImageNameRole: return imageNameOf(e.threatType);
    case DateRole: return alertDateText(e.timestamp);
    case HostRole: return e.threatType == ThreatType::Suspect ? QVariant() : optionalText(e.hostname);
    case ProcessRole: return optionalText(e.processName);
    case AddressRole: return optionalText(e.ipAddress);
    case PortRole: return optionalText(e.port);
    default: return {};
    }
}

QHash<int, QByteArray> AlertEventsModel::roleNames() const {
    return {{EventIdRole, "eventId"},     {ThreatTypeRole, "threatType"}, {TitleRole, "title"},
            {ImageNameRole, "imageName"}, {DateRole, "date"},             {HostRole, "host"},
            {ProcessRole, "process"},     {AddressRole, "address"},       {PortRole, "port"}};
}

void AlertEventsModel::replace(std::vector<EventRow> next, std::size_t maxRanges) {
    const auto oldKeys = keysOf(m_rows);
    const auto newKeys = keysOf(next);
    replaceRows(std::move(next), oldKeys, newKeys, maxRanges);
}

void RightBarViewModel::followEventLog() {
    if (m_following) return;
    m_following = true;
    EventLogService& service = EventLogService::shared();
    QPointer<EventLogService> source(&service);
    auto queueReceive = [this, source] {
        if (m_receiveQueued) return;
        m_receiveQueued = true;
        QMetaObject::invokeMethod(this, [this, source] {
            m_receiveQueued = false;
            if (source) receive(source->events());
        }, Qt::QueuedConnection);
    };
    connect(&service, &EventLogService::eventsChanged, this, queueReceive);
    queueReceive();
}

void RightBarViewModel::receive(std::vector<EventLog> events) {
    // Newest first, stable; the records are not moved, only their positions are sorted.
    std::vector<std::uint32_t> order(events.size());
    std::iota(order.begin(), order.end(), 0u);
    auto newer = [&events](std::uint32_t a, std::uint32_t b) { return events[a].timestamp > events[b].timestamp; };
    if (!std::is_sorted(order.begin(), order.end(), newer)) std::stable_sort(order.begin(), order.end(), newer);

    // Events that stay keep their records, so the list diff matches them by identity and nothing is copied.
    // Both lists are newest first: one pass over them pairs each event with its earlier record, looking around
    // only among events of the same time.
    std::vector<EventRow> rows;
    rows.reserve(events.size());
    std::vector<bool> taken(m_events.size(), false);
    std::size_t j = 0;
    for (std::uint32_t index : order) {
        EventLog& e = events[index];
        while (j < m_events.size() && (taken[j] || m_events[j]->timestamp > e.timestamp)) ++j;
        const EventRow* match = nullptr;
        for (std::size_t k = j; k < m_events.size() && m_events[k]->timestamp == e.timestamp; ++k) {
            if (!taken[k] && *m_events[k] == e) {
                taken[k] = true;
                match = &m_events[k];
                break;
            }
        }
        rows.push_back(match ? *match : std::make_shared<const EventLog>(std::move(e)));
    }
    if (rows.size() == m_events.size() &&
        std::equal(rows.begin(), rows.end(), m_events.begin(), [](const EventRow& a, const EventRow& b) { return a == b; })) {
        return;
    }
    m_events = std::move(rows);
    refilter(kMaxRangesForEvents);
    emit eventsChanged();
}

void RightBarViewModel::setSelectedThreatType(int raw) {
    if (raw != -1 && !threatTypeFromRaw(raw)) raw = -1;
    if (raw == m_selected) return;
    m_selected = raw;
    refilter(kMaxRangesForFilter);
    emit selectedThreatTypeChanged();
}

QString RightBarViewModel::selectedTitle() const {
    if (m_selected < 0) return {};
    return capitalized(titleOf(static_cast<ThreatType>(m_selected)));
}

QVariantList RightBarViewModel::filterOptions() const {
    QVariantList options;
    for (ThreatType t : alertFilterTypes()) {
        options.append(QVariantMap{{"type", rawValue(t)}, {"title", capitalized(titleOf(t))}});
    }
    return options;
}

int RightBarViewModel::rowNearestTo(const QString& eventId) const {
    const std::string id = eventId.toStdString();
    auto it = std::find_if(m_events.begin(), m_events.end(), [&](const EventRow& r) { return r->id == id; });
    if (it == m_events.end()) return -1;
    auto shown = [this](const EventRow& r) { return m_selected < 0 || rawValue(r->threatType) == m_selected; };
    // The event itself when it is shown, else the nearest newer shown one (the list is newest first).
    auto k = std::distance(m_events.begin(), it);
    while (k >= 0 && !shown(m_events[std::size_t(k)])) --k;
    if (k < 0) return m_filtered.rows().empty() ? -1 : 0;
    return int(std::count_if(m_events.begin(), m_events.begin() + k, shown));
}

QString RightBarViewModel::filteredEventId(int row) const {
    const auto& rows = m_filtered.rows();
    if (row < 0 || row >= int(rows.size())) return {};
    return QString::fromStdString(rows[std::size_t(row)]->id);
}

void RightBarViewModel::refilter(std::size_t maxRanges) {
    std::vector<EventRow> next;
    if (m_selected < 0) {
        next = m_events;
    } else {
        const auto type = static_cast<ThreatType>(m_selected);
        for (const auto& e : m_events)
            if (e->threatType == type) next.push_back(e);
    }
    m_filtered.replace(std::move(next), maxRanges);
}

} // namespace tw::app
