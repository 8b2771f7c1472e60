/*
 * Keeps one filter manager state behind a mutex and serves it as a backend whose load, save and
 * remove always succeed. Loading hands out a copy, so a caller's later changes need a save to
 * count.
 */
#pragma once

// A filter configuration held in memory, for a FilterManagerService that tests export on their own bus.

#include "platform/filtermanager/FilterManagerService.h"

#include <mutex>
#include <optional>
#include <string>

namespace tw::test {

class MemoryFilterConfiguration final : public platform::FilterManagerBackend {
public:
    explicit MemoryFilterConfiguration(platform::FilterManagerState state) : m_state(std::move(state)) {}
    Expected<platform::FilterManagerState, std::string> load() override {
        std::lock_guard lock(m_mutex);
        return m_state;
    }
    std::optional<std::string> save(const platform::FilterManagerState& state) override {
        std::lock_guard lock(m_mutex);
        m_state = state;
        return std::nullopt;
    }
    std::optional<std::string> remove() override {
        std::lock_guard lock(m_mutex);
        m_state = {};
        return std::nullopt;
    }
    // Changes the stored state without going through save, and tells nobody: the new value is seen
    // at the next load.
    void setEnabled(bool enabled) {
        std::lock_guard lock(m_mutex);
        m_state.enabled = enabled;
    }

private:
    std::mutex m_mutex;
    platform::FilterManagerState m_state;
};

} // namespace tw::test
