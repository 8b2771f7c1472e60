/*
 * Counts blocked traffic per threat type and app in two tables, one for today and one for
 * yesterday. Each incoming block is sorted by its time stamp through the calendar, added to the
 * matching table or dropped, and the changed table is then sent out whole by its signal. The
 * setters replace a table outright and signal even when the contents are the same.
 */
#include "Tarnwick/control/BlockStats.h"

#include "Tarnwick/control/AppPlatform.h"

#include <functional>

namespace tw::app {

// A key without an app hashes by its type alone. An absent name and an empty one remain different
// keys.
size_t qHash(const BlockStatsKey& key, size_t seed) noexcept {
    size_t h = ::qHash(rawValue(key.blockType), seed);
    if (key.appName) h ^= std::hash<std::string>{}(*key.appName) + 0x9e3779b9 + (h << 6) + (h >> 2);
    return h;
}

BlockStats::BlockStats(AppCalendar calendar, QObject* parent) : QObject(parent), m_calendar(std::move(calendar)) {
    qRegisterMetaType<BlockStatsTable>();
}

BlockStats& BlockStats::shared() {
    static BlockStats* stats = new BlockStats(AppPlatform::system().calendar);
    return *stats;
}

void BlockStats::setStatsToday(BlockStatsTable table) {
    m_today = std::move(table);
    emit statsTodayChanged(m_today);
}

void BlockStats::setStatsYesterday(BlockStatsTable table) {
    m_yesterday = std::move(table);
    emit statsYesterdayChanged(m_yesterday);
}

int BlockStats::bucketOf(double timestamp) const {
    if (m_calendar.isDateInYesterday(timestamp)) return -1;
    if (m_calendar.isDateInToday(timestamp)) return 1;
    return 0;
}

void BlockStats::recordBlock(ThreatType type, const std::optional<std::string>& appName, double timestamp) {
    const int bucket = bucketOf(timestamp);
    if (bucket < 0) {
        // A key not yet in the table starts at 0, so its first block makes it 1.
        m_yesterday[BlockStatsKey{type, appName}] += 1;
        emit statsYesterdayChanged(m_yesterday);
    } else if (bucket > 0) {
        m_today[BlockStatsKey{type, appName}] += 1;
        emit statsTodayChanged(m_today);
    }
}

void BlockStats::recordBlocks(const std::vector<Block>& blocks) {
    // Three blocks, two of today and one of last week, give one signal for today and none for
    // yesterday.
    bool today = false, yesterday = false;
    for (const auto& block : blocks) {
        const int bucket = bucketOf(block.timestamp);
        if (bucket < 0) {
            m_yesterday[BlockStatsKey{block.type, block.appName}] += 1;
            yesterday = true;
        } else if (bucket > 0) {
            m_today[BlockStatsKey{block.type, block.appName}] += 1;
            today = true;
        }
    }
    if (yesterday) emit statsYesterdayChanged(m_yesterday);
    if (today) emit statsTodayChanged(m_today);
}

} // namespace tw::app
