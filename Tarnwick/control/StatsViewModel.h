#pragma once

// The dashboard's statistics: one row per protected category (13, in a fixed order) with today's and yesterday's
// block counts, following BlockStats on the main thread in the order its tables changed.

#include "Tarnwick/control/BlockEvent.h"
#include "Tarnwick/control/BlockStats.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <string>
#include <vector>

namespace tw::app {

namespace tarnwick_status {
Q_NAMESPACE
QML_NAMED_ELEMENT(TarnwickStatus)
enum class TarnwickStatus { On, Off };
Q_ENUM_NS(TarnwickStatus)
} // namespace tarnwick_status
using tarnwick_status::TarnwickStatus;

struct StatsRowData {
    ThreatType blockType = ThreatType::None;
    std::string icon; ///< asset name
    std::string name; ///< display title
    bool settings = false;
    int stats = 0; ///< today's count
    int last = 0;  ///< yesterday's count
    bool operator==(const StatsRowData&) const = default;
};

/// The rows as a list model (roles blockType, icon, name, settings, stats, last); rows are never added or removed.
class StatsRowsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The dashboard's rows")

public:
    enum Role { BlockTypeRole = Qt::UserRole + 1, IconRole, NameRole, SettingsRole, StatsRole, LastRole };
    explicit StatsRowsModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<StatsRowData>& rows() const { return m_rows; }
    /// Sets today's (or yesterday's) count of a row; a change is published.
    void setCount(std::size_t row, bool today, int count);

private:
    std::vector<StatsRowData> m_rows;
};

class StatsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tw::app::TarnwickStatus status READ status WRITE setStatus NOTIFY statusChanged)
    Q_PROPERTY(tw::app::StatsRowsModel* rows READ rowsModel CONSTANT)
    Q_PROPERTY(int selectedBlockType READ selectedBlockTypeValue WRITE setSelectedBlockTypeValue)
    Q_PROPERTY(bool showEventsSheet READ showEventsSheet WRITE setShowEventsSheet NOTIFY showEventsSheetChanged)

public:
    /// Over the shared BlockStats and BlockEvent.
    explicit StatsViewModel(QObject* parent = nullptr);
    StatsViewModel(BlockStats& blockStats, BlockEvent& blockEvents, QObject* parent = nullptr);

    BlockStats& blockStats() { return *m_blockStats; }
    BlockEvent& blockEvents() { return *m_blockEvents; }
    TarnwickStatus status() const { return m_status; }
    void setStatus(TarnwickStatus status);
    StatsRowsModel* rowsModel() { return &m_rows; }
    const std::vector<StatsRowData>& rows() const { return m_rows.rows(); }
    ThreatType selectedBlockType() const { return m_selectedBlockType; }
    void setSelectedBlockType(ThreatType type) { m_selectedBlockType = type; }
    int selectedBlockTypeValue() const { return rawValue(m_selectedBlockType); }
    void setSelectedBlockTypeValue(int raw);
    bool showEventsSheet() const { return m_showEventsSheet; }
    void setShowEventsSheet(bool show);

    /// An empty table zeroes today's counts; otherwise each entry sets the count of the first row of its type
    /// (the last entry of a type wins; types without a row are ignored; rows without an entry keep theirs).
    void applyTodayStats(const BlockStatsTable& table);
    void applyYesterdayStats(const BlockStatsTable& table);

signals:
    void statusChanged();
    void showEventsSheetChanged();

private:
    void apply(const BlockStatsTable& table, bool today);

    QPointer<BlockStats> m_blockStats;
    QPointer<BlockEvent> m_blockEvents;
    TarnwickStatus m_status = TarnwickStatus::On;
    StatsRowsModel m_rows;
    ThreatType m_selectedBlockType = ThreatType::None;
    bool m_showEventsSheet = false;
};

} // namespace tw::app
