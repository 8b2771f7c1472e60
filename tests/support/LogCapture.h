#pragma once

// Collects the log lines written while it lives, for tests that check what a failure logged.

#include "platform/oslog/OSLog.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw::testsupport {

class LogCapture {
public:
    LogCapture() : m_state(std::make_shared<State>()) {
        oslog::forceStderr(true);
        // The observer owns the lines too: a thread may still be inside it when this object goes.
        m_token = oslog::addObserver([state = m_state](const oslog::Entry& e) {
            std::lock_guard lock(state->mutex);
            state->entries.push_back(e);
        });
    }
    ~LogCapture() { oslog::removeObserver(m_token); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& e : entries())
            out.push_back(e.message);
        return out;
    }
    /// The entries (with their levels) whose lines begin with the prefix, in order.
    std::vector<oslog::Entry> entries(const std::string& prefix = {}) const {
        std::lock_guard lock(m_state->mutex);
        std::vector<oslog::Entry> out;
        for (const auto& e : m_state->entries)
            if (e.message.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }
    bool contains(const std::string& line) const { return count(line) > 0; }
    /// How often the line was written.
    int count(const std::string& line) const {
        auto all = lines();
        return static_cast<int>(std::count(all.begin(), all.end(), line));
    }
    /// Lines that begin with the prefix, in order.
    std::vector<std::string> startingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    /// Waits (bounded) until the line was written.
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (contains(line)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return contains(line);
    }
    void clear() {
        std::lock_guard lock(m_state->mutex);
        m_state->entries.clear();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<oslog::Entry> entries;
    };
    std::shared_ptr<State> m_state;
    int m_token = 0;
};

} // namespace tw::testsupport
