#include "Tarnwick/screens/monitoring/RightBarViewModel.h"

#include "Tarnwick/screens/monitoring/EventText.h"
#include "Tarnwick/screens/monitoring/ListDiff.h"

#include <algorithm>

namespace tw::app {
namespace {

// A new event, or a few aged out, are a handful of ranges; anything bigger (a pushed log, a reload) is
// cheaper for the view as one reset.
constexpr std::size_t kMaxRangesForEvents = 64;
// A new filter over thousands of events would be thousands of ranges: a reset, after which the panel puts
// itself back at the event it showed (rowNearestTo).
constexpr std::size_t kMaxRangesForFilter = 16;

std::vector<std::string> keysOf(const std::vector<EventRow>& rows) {
    std::vector<std::string> keys;
    keys.reserve(rows.size());
    for (const auto& r : rows) keys.push_back(r->id);
    return keys;
}

QVariant optionalText(const std::optional<std::string>& value) {
    if (!value) return {};
    return QString::fromStdString(*value);
}

} // namespace

int AlertEventsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant AlertEventsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= int(m_rows.size())) return {};
    const EventLog& e = *m_rows[std::size_t(index.row())];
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
    const ListDiffPlan plan = planListDiff(keysOf(m_rows), keysOf(next), maxRanges);
    if (plan.empty()) {
        m_rows = std::move(next);
        return;
    }
    ListDiffApplier<EventRow>{
        .beginRemove = [this](int first, int last) { beginRemoveRows({}, first, last); },
        .beginInsert = [this](int first, int last) { beginInsertRows({}, first, last); },
        .endRemove = [this] { endRemoveRows(); },
        .endInsert = [this] { endInsertRows(); },
        .beginReset = [this] { beginResetModel(); },
        .endReset = [this] { endResetModel(); },
    }.apply(plan, m_rows, std::move(next));
}

void RightBarViewModel::receive(std::vector<EventLog> events) {
    std::stable_sort(events.begin(), events.end(),
                     [](const EventLog& a, const EventLog& b) { return a.timestamp > b.timestamp; });
    bool same = events.size() == m_events.size();
    for (std::size_t i = 0; same && i < events.size(); ++i) same = events[i] == *m_events[i];
    if (same) return;

    std::vector<EventRow> rows;
    rows.reserve(events.size());
    for (auto& e : events) rows.push_back(std::make_shared<const EventLog>(std::move(e)));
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
