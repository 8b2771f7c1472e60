#include "Tarnwick/control/BlockEvent.h"

#include <algorithm>
#include <set>

namespace tw::app {

int EventItemModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_items.size());
}

QVariant EventItemModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= m_items.size()) return {};
    const EventItem& item = m_items[static_cast<std::size_t>(index.row())];
    switch (role) {
    case IdRole:
        return item.id;
    case AppRole:
        return QString::fromStdString(item.app);
    case ProcessRole:
        return QString::fromStdString(item.process);
    case HostRole:
        return QString::fromStdString(item.host);
    case PortRole:
        return item.port ? QVariant(qlonglong(*item.port)) : QVariant(qlonglong(-1));
    case TypeRole:
        return rawValue(item.type);
    default:
        return {};
    }
}

QHash<int, QByteArray> EventItemModel::roleNames() const {
    return {{IdRole, "id"},     {AppRole, "app"},   {ProcessRole, "process"},
            {HostRole, "host"}, {PortRole, "port"}, {TypeRole, "type"}};
}

void EventItemModel::insertFront(const EventItem& item) {
    beginInsertRows({}, 0, 0);
    m_items.insert(m_items.begin(), item);
    endInsertRows();
}

void EventItemModel::removeAt(std::size_t row) {
    if (row >= m_items.size()) return;
    beginRemoveRows({}, int(row), int(row));
    m_items.erase(m_items.begin() + std::ptrdiff_t(row));
    endRemoveRows();
}

void EventItemModel::reset(std::vector<EventItem> items) {
    beginResetModel();
    m_items = std::move(items);
    endResetModel();
}

BlockEvent::BlockEvent(QObject* parent) : QObject(parent) {}

BlockEvent& BlockEvent::shared() {
    static BlockEvent* blockEvent = new BlockEvent();
    return *blockEvent;
}

namespace {

/// The row to drop from a full list: the one with the smallest time stamp (the last such one, nearest the end).
std::size_t oldestRow(const std::vector<EventItem>& items) {
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < items.size(); ++i)
        if (items[i].id <= items[oldest].id) oldest = i;
    return oldest;
}

} // namespace

void BlockEvent::addEvent(const EventItem& item) {
    while (m_model.items().size() >= maxEvents)
        m_model.removeAt(oldestRow(m_model.items()));
    m_model.insertFront(item);
    emit eventsChanged();
}

void BlockEvent::addEvents(const std::vector<EventItem>& items) {
    if (items.empty()) return;
    // The same rows as addEvent one after another: each goes to the front, and the smallest time stamp goes
    // while the list is full. Kept as (time stamp, order of arrival) so a full list drops in O(log n).
    struct Row {
        double id;
        std::size_t order; // larger: nearer the front
        bool operator<(const Row& other) const {
            return id != other.id ? id < other.id : order < other.order; // among equals the one that came first
        }
    };
    std::vector<EventItem> all(m_model.items().rbegin(), m_model.items().rend()); // in order of arrival
    all.insert(all.end(), items.begin(), items.end());
    std::set<Row> kept;
    for (std::size_t i = 0; i < all.size(); ++i) {
        while (kept.size() >= maxEvents)
            kept.erase(kept.begin());
        kept.insert(Row{all[i].id, i});
    }
    std::vector<std::size_t> order;
    order.reserve(kept.size());
    for (const auto& row : kept)
        order.push_back(row.order);
    std::sort(order.begin(), order.end(), std::greater<>());
    std::vector<EventItem> result;
    result.reserve(order.size());
    for (std::size_t i : order)
        result.push_back(all[i]);
    m_model.reset(std::move(result));
    emit eventsChanged();
}

void BlockEvent::clear() {
    m_model.reset({});
    emit eventsChanged();
}

void BlockEvent::setBlockType(ThreatType type) {
    if (type == m_blockType) return;
    m_blockType = type;
    emit blockTypeChanged();
}

void BlockEvent::setBlockTypeValue(int raw) {
    if (auto type = threatTypeFromRaw(raw)) setBlockType(*type);
}

} // namespace tw::app
