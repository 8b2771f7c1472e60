/*
 * Feeds the statistics screen from the block statistics. A change of today's or yesterday's table
 * arrives as a queued call, goes through apply and setCount into the row model, and reaches the
 * view as dataChanged for the one role that changed. The set of rows is fixed at construction;
 * afterwards only counts and the settings flag change, the flag being the one value the view may
 * write.
 */
#include "Tarnwick/control/StatsViewModel.h"

namespace tw::app {

namespace {

// The order here is the order of the rows, so Advertising is row 0 and Phishing row 3. Each type
// may appear only once, because apply stops at the first match; a type left out has no row and its
// counts are not shown.
constexpr ThreatType kRowTypes[] = {
    ThreatType::Advertising, ThreatType::Profiling, ThreatType::CryptoJacking, ThreatType::Phishing,
    ThreatType::Facebook,    ThreatType::Geofence,  ThreatType::TikTok,        ThreatType::Forensics,
    ThreatType::Homograph,   ThreatType::DarkWeb,   ThreatType::BadNetwork,    ThreatType::BotNet,
    ThreatType::Suspect,
};

} // namespace

// Filled before a view can be attached, so no row-insertion signals are needed.
StatsRowsModel::StatsRowsModel(QObject* parent) : QAbstractListModel(parent) {
    for (ThreatType type : kRowTypes)
        m_rows.push_back({type, std::string(imageName(type)), std::string(title(type)), false, 0, 0});
}

int StatsRowsModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is one of the rows, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant StatsRowsModel::data(const QModelIndex& index, int role) const {
    // The negative test comes before the cast, which would turn -1 into a huge index.
    if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= m_rows.size()) return {};
    const StatsRowData& row = m_rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case BlockTypeRole:
        return rawValue(row.blockType);
    case IconRole:
        return QString::fromStdString(row.icon);
    case NameRole:
        return QString::fromStdString(row.name);
    case SettingsRole:
        return row.settings;
    case StatsRole:
        return row.stats;
    case LastRole:
        return row.last;
    default:
        return {};
    }
}

bool StatsRowsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    // The screen writes the settings flag of a row; the counts come from the statistics.
    if (role != SettingsRole || !index.isValid() || static_cast<std::size_t>(index.row()) >= m_rows.size())
        return false;
    auto& row = m_rows[static_cast<std::size_t>(index.row())];
    // Writing the value a row already has counts as success but emits nothing.
    if (row.settings == value.toBool()) return true;
    row.settings = value.toBool();
    emit dataChanged(index, index, {SettingsRole});
    return true;
}

QHash<int, QByteArray> StatsRowsModel::roleNames() const {
    return {{BlockTypeRole, "blockType"}, {IconRole, "icon"},   {NameRole, "name"},
            {SettingsRole, "settings"},   {StatsRole, "stats"}, {LastRole, "last"}};
}

// Chooses the column by day: setCount(3, true, 12) puts 12 into the stats of the Phishing row and
// announces StatsRole for that row alone. A row out of range or an unchanged count is ignored.
void StatsRowsModel::setCount(std::size_t row, bool today, int count) {
    if (row >= m_rows.size()) return;
    int& field = today ? m_rows[row].stats : m_rows[row].last;
    if (field == count) return;
    field = count;
    const QModelIndex at = index(int(row));
    emit dataChanged(at, at, {today ? StatsRole : LastRole});
}

StatsViewModel::StatsViewModel(QObject* parent) : StatsViewModel(BlockStats::shared(), BlockEvent::shared(), parent) {}

StatsViewModel::StatsViewModel(BlockStats& blockStats, BlockEvent& blockEvents, QObject* parent)
    : QObject(parent), m_blockStats(&blockStats), m_blockEvents(&blockEvents) {
    // Delivered on the main thread's next turns, each table as it was when it changed, in order; like a
    // subscription, the tables as they are now arrive first.
    connect(&blockStats, &BlockStats::statsTodayChanged, this, &StatsViewModel::applyTodayStats, Qt::QueuedConnection);
    connect(&blockStats, &BlockStats::statsYesterdayChanged, this, &StatsViewModel::applyYesterdayStats,
            Qt::QueuedConnection);
    // The lambda owns a copy of the table, so later changes do not alter it. With this as the
    // context object, Qt drops the call if the view model is destroyed first.
    QMetaObject::invokeMethod(
        this, [this, today = blockStats.statsToday()] { applyTodayStats(today); }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        this, [this, yesterday = blockStats.statsYesterday()] { applyYesterdayStats(yesterday); },
        Qt::QueuedConnection);
}

void StatsViewModel::setStatus(TarnwickStatus status) {
    if (status == m_status) return;
    m_status = status;
    emit statusChanged();
}

void StatsViewModel::setSelectedBlockTypeValue(int raw) {
    // A number that is no known threat type leaves the previous selection in place.
    if (auto type = threatTypeFromRaw(raw)) m_selectedBlockType = *type;
}

void StatsViewModel::setShowEventsSheet(bool show) {
    if (show == m_showEventsSheet) return;
    m_showEventsSheet = show;
    emit showEventsSheetChanged();
}

void StatsViewModel::applyTodayStats(const BlockStatsTable& table) {
    apply(table, true);
}

void StatsViewModel::applyYesterdayStats(const BlockStatsTable& table) {
    apply(table, false);
}

// An empty table sets the whole column to zero. Any other table touches only the rows whose types
// it holds: with {Phishing: 7}, row 3 becomes 7 and the other rows keep their counts.
void StatsViewModel::apply(const BlockStatsTable& table, bool today) {
    const auto& rows = m_rows.rows();
    if (table.isEmpty()) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            m_rows.setCount(i, today, 0);
        return;
    }
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].blockType == it.key().blockType) {
                m_rows.setCount(i, today, it.value());
                break;
            }
        }
    }
}

} // namespace tw::app
