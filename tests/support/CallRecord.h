#pragma once

// What a stand-in for a peer was asked, in order, whichever threads asked it.

#include <mutex>
#include <string>
#include <vector>

namespace tw::testing {

class CallRecord {
public:
    void add(std::string call) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

} // namespace tw::testing
