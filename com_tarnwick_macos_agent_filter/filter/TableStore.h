#pragma once

// One rules table behind its own reader-writer lock: many flows read at once; a writer excludes readers
// only for a small change in place or for the swap of a table that was built off to the side, so a
// reader never sees a half-built table and never waits on a bulk load.

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace tw {

template <typename Table> class TableStore {
public:
    TableStore() : m_table(std::make_unique<Table>()) {}

    /// Runs f(const Table&) under the shared lock and returns its result.
    template <typename F> auto read(F&& f) const {
        std::shared_lock lock(m_mutex);
        return f(static_cast<const Table&>(*m_table));
    }

    /// Runs f(Table&) on the live table under the exclusive lock (small changes only).
    template <typename F> void update(F&& f) {
        std::lock_guard writer(m_writer);
        std::unique_lock lock(m_mutex);
        f(*m_table);
    }

    /// Builds a new table with build(const Table& current) -> std::unique_ptr<Table>, without holding the
    /// readers' lock, then swaps it in. Writers are serialised, so no change is lost meanwhile.
    template <typename F> void rebuild(F&& build) {
        std::lock_guard writer(m_writer);
        // Only writers change the table and we are the only writer now: reading it needs no lock.
        std::unique_ptr<Table> next = build(static_cast<const Table&>(*m_table));
        {
            std::unique_lock lock(m_mutex);
            m_table.swap(next);
        }
        // The old table is freed here, after the readers' lock was given back.
    }

private:
    mutable std::shared_mutex m_mutex;
    std::mutex m_writer;
    std::unique_ptr<Table> m_table;
};

} // namespace tw
