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
            state->lines.push_back(e.message);
        });
    }
    ~LogCapture() { oslog::removeObserver(m_token); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->lines;
    }
    bool contains(const std::string& line) const {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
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
        m_state->lines.clear();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> m_state;
    int m_token = 0;
};

} // namespace tw::testsupport
