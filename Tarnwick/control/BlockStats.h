#pragma once

// Blocks counted per threat type for the current calendar day and the day before, as the dashboard shows them.
// The event log service is the only writer; counts stay in the bucket that was right when they were made until the
// service rebuilds them.

#include "Tarnwick/control/AppCalendar.h"
#include "shared/ThreatType.h"

#include <QHash>
#include <QMetaType>
#include <QObject>

#include <optional>
#include <string>
#include <vector>

namespace tw::app {

/// One counter: a threat type and an app (the event log service counts without app, one key per type).
struct BlockStatsKey {
    ThreatType blockType = ThreatType::None;
    std::optional<std::string> appName;
    bool operator==(const BlockStatsKey&) const = default;
};

size_t qHash(const BlockStatsKey& key, size_t seed = 0) noexcept;

using BlockStatsTable = QHash<BlockStatsKey, int>;

class BlockStats : public QObject {
    Q_OBJECT

public:
    /// One block to count: its type, app and time.
    struct Block {
        ThreatType type = ThreatType::None;
        std::optional<std::string> appName;
        double timestamp = 0;
    };

    explicit BlockStats(AppCalendar calendar, QObject* parent = nullptr);
    /// The app's instance, created on first use.
    static BlockStats& shared();

    const BlockStatsTable& statsToday() const { return m_today; }
    const BlockStatsTable& statsYesterday() const { return m_yesterday; }
    /// Replaces a table (the event log service empties both before it reloads).
    void setStatsToday(BlockStatsTable table);
    void setStatsYesterday(BlockStatsTable table);

    /// Counts one block in yesterday's table or today's (yesterday is asked first); other days count nowhere.
    void recordBlock(ThreatType type, const std::optional<std::string>& appName, double timestamp);
    /// Counts many at once; each table that changed is published once.
    void recordBlocks(const std::vector<Block>& blocks);

signals:
    /// Each change, with the whole table.
    void statsTodayChanged(const tw::app::BlockStatsTable& table);
    void statsYesterdayChanged(const tw::app::BlockStatsTable& table);

private:
    /// Which table the block counts in: +1 today, -1 yesterday, 0 none.
    int bucketOf(double timestamp) const;

    AppCalendar m_calendar;
    BlockStatsTable m_today;
    BlockStatsTable m_yesterday;
};

} // namespace tw::app

Q_DECLARE_METATYPE(tw::app::BlockStatsTable)
