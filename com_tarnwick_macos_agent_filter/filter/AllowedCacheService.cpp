#include "com_tarnwick_macos_agent_filter/filter/AllowedCacheService.h"

#include <mutex>

namespace tw {

void AllowedCacheService::insert(const std::string& ip, std::shared_ptr<AllowedClass> record) {
    std::unique_lock lock(m_mutex);
    m_allowedMap.insert_or_assign(ip, std::move(record));
}

bool AllowedCacheService::contains(const std::string& ip) const {
    std::shared_lock lock(m_mutex);
    return m_allowedMap.find(ip) != m_allowedMap.end();
}

std::shared_ptr<AllowedClass> AllowedCacheService::find(const std::string& ip) const {
    std::shared_lock lock(m_mutex);
    const auto it = m_allowedMap.find(ip);
    return it == m_allowedMap.end() ? nullptr : it->second;
}

void AllowedCacheService::removeAll() {
    std::unordered_map<std::string, std::shared_ptr<AllowedClass>> old;
    std::unique_lock lock(m_mutex);
    old.swap(m_allowedMap);
    lock.unlock();
}

std::size_t AllowedCacheService::count() const {
    std::shared_lock lock(m_mutex);
    return m_allowedMap.size();
}

} // namespace tw
