/*
 * Feeds the events table from the shared block list. A change of the list queues rebuild, which
 * filters by category, sorts newest first and stores the result in m_events; applySearch then
 * copies the matching records to the row model. A new search text skips the rebuild and runs
 * applySearch on the stored records. The row model compares row keys to turn each new list into
 * inserts and removes.
 */
#include "Tarnwick/screens/monitoring/EventsViewModel.h"

#include "Tarnwick/common/MainQueue.h"
#include "Tarnwick/screens/monitoring/EventText.h"

#include <QDateTime>

#include <algorithm>

namespace tw::app {
namespace {

// A new event or a few more letters of a search are a few ranges; a new category is a reset.
constexpr std::size_t kMaxRanges = 32;

// The separator keeps neighbouring fields apart, so host "ab" with address "c" differs from host
// "a" with address "bc". A missing port adds an empty last field. The record's id cannot serve as
// key, since it is new at each rebuild.
std::string keyOf(const EventData& e) {
    std::string key = std::to_string(e.itemNumber);
    for (const std::string* part : {&e.host, &*e.app, &*e.process}) {
        key += '\x1f';
        key += *part;
    }
    key += '\x1f' + (e.port ? std::to_string(*e.port) : std::string());
    return key;
}

QString text(const std::optional<std::string>& value) { return value ? QString::fromStdString(*value) : QString(); }

} // namespace

QVariant EventDataModel::data(const QModelIndex& index, int role) const {
    const EventData* row = rowAt(index);
    // An index outside the rows yields an empty QVariant.
    if (!row) return {};
    const EventData& e = *row;
    switch (role) {
    // The date is formatted when a view asks for it, so rows that are not asked for cost no
    // formatting.
    case DateRole: return sheetDateText(e.itemNumber);
    case HostRole: return QString::fromStdString(e.host);
    case ProcessRole: return text(e.process);
    case AddressRole: return text(e.app);
    case PortRole: return e.port ? QString::number(*e.port) : QString();
    case IconRole: return QString::fromStdString(e.icon);
    default: return {};
    }
}

QHash<int, QByteArray> EventDataModel::roleNames() const {
    return {{DateRole, "date"},       {HostRole, "host"}, {ProcessRole, "process"},
            {AddressRole, "address"}, {PortRole, "port"}, {IconRole, "icon"}};
}

// Matches rows by the stored rowKey. The keys are copied out first because `next` is moved into
// replaceRows, and both key lists must follow the order of their rows.
void EventDataModel::replace(std::vector<EventData> next) {
    std::vector<std::string> oldKeys, newKeys;
    oldKeys.reserve(m_rows.size());
    newKeys.reserve(next.size());
    for (const auto& e : m_rows) oldKeys.push_back(e.rowKey);
    for (const auto& e : next) newKeys.push_back(e.rowKey);
    replaceRows(std::move(next), oldKeys, newKeys, kMaxRanges);
}

EventsViewModel::EventsViewModel(QObject* parent) : EventsViewModel(BlockEvent::shared(), parent) {}

EventsViewModel::EventsViewModel(BlockEvent& blockEvents, QObject* parent) : QObject(parent), m_blockEvents(&blockEvents) {
    // Each change of the list is received on the main loop's next turn (a burst once), the current list first.
    auto queueRebuild = [this] {
        // The flag stays set until rebuild runs, so ten changes in one turn queue one call.
        if (m_rebuildQueued) return;
        m_rebuildQueued = true;
        QMetaObject::invokeMethod(this, &EventsViewModel::rebuild, Qt::QueuedConnection);
    };
    connect(&blockEvents, &BlockEvent::eventsChanged, this, queueRebuild);
    // A change of category updates the title at once; the rows follow at the next rebuild.
    connect(&blockEvents, &BlockEvent::blockTypeChanged, this, &EventsViewModel::titleChanged);
    // The first rebuild is queued too, so the model is empty until the event loop runs.
    queueRebuild();
}

QString EventsViewModel::title() const { return m_blockEvents ? titleOf(m_blockEvents->blockType()) : QString(); }

QString EventsViewModel::sampleDateText() {
    // 28 December, 22:58:58 local time: two-digit day, month and hour in every format.
    const QDateTime wide(QDate(2026, 12, 28), QTime(22, 58, 58));
    return sheetDateText(double(wide.toSecsSinceEpoch()));
}

void EventsViewModel::setSearchText(const QString& text) {
    if (text == m_searchText) return;
    m_searchText = text;
    // The rows are filtered before the signal, so its handlers see the new result.
    applySearch();
    emit searchTextChanged();
}

bool EventsViewModel::matches(const EventData& event, const QString& text) {
    // An empty search keeps every event; other text is looked for as typed, spaces included.
    if (text.isEmpty()) return true;
    if (event.hostText.contains(text, Qt::CaseInsensitive)) return true;
    return event.app && event.appText.contains(text, Qt::CaseInsensitive);
}

void EventsViewModel::rebuild() {
    // Cleared before the list is read, so a change signalled from here on queues another rebuild.
    m_rebuildQueued = false;
    if (!m_blockEvents) return;
    const ThreatType category = m_blockEvents->blockType(); // read now, not when the sheet opened
    std::vector<EventData> events;
    for (const EventItem& item : m_blockEvents->events()) {
        if (category != ThreatType::None && item.type != category) continue;
        EventData e;
        e.itemNumber = item.id;
        e.app = item.app;
        e.process = item.process;
        e.host = item.host;
        e.port = item.port;
        e.icon = imageNameOf(item.type).toStdString();
        e.hostText = QString::fromStdString(e.host);
        e.appText = QString::fromStdString(*e.app);
        e.rowKey = keyOf(e);
        events.push_back(std::move(e));
    }
    // The stable sort leaves events with equal times in the order of the block list, so repeated
    // rebuilds do not shuffle them.
    std::stable_sort(events.begin(), events.end(),
                     [](const EventData& a, const EventData& b) { return a.itemNumber > b.itemNumber; });
    // Stored before applySearch, which reads m_events.
    m_events = std::move(events);
    applySearch();
    emit eventsChanged();
}

void EventsViewModel::applySearch() {
    std::vector<EventData> shown;
    // Records are copied, not moved, so that a shorter search text can bring hidden rows back.
    for (const EventData& e : m_events)
        if (matches(e, m_searchText)) shown.push_back(e);
    m_rows.replace(std::move(shown));
}

} // namespace tw::app
