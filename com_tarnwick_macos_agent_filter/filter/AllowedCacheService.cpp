#include "com_tarnwick_macos_agent_filter/filter/AllowedCacheService.h"

#include "com_tarnwick_macos_agent_filter/filter/HostText.h"

#include <mutex>

namespace tw {

void AllowedCacheService::insert(const std::string& ip, std::shared_ptr<AllowedClass> record,
                                 const std::optional<std::string>& flowHost) {
    std::optional<std::string> folded;
    if (flowHost) {
        folded = hosttext::hostKey(*flowHost);
    }
    std::unique_lock lock(m_mutex);
    m_allowedMap.insert_or_assign(ip, Entry{std::move(record), std::move(folded)});
}

bool AllowedCacheService::holdsFor(const Entry& entry, const std::optional<std::string>& domain) {
    if (entry.flowHost.has_value() != domain.has_value()) {
        return false;
    }
    return !domain || hosttext::matchesHostKey(*entry.flowHost, *domain);
}

bool AllowedCacheService::lookup(const std::string& ip, const std::optional<std::string>& domain) {
    {
        std::shared_lock lock(m_mutex);
        const auto it = m_allowedMap.find(ip);
        if (it == m_allowedMap.end()) {
            return false;
        }
        if (holdsFor(it->second, domain)) {
            return true;
        }
    }
    // Made for another name: remove it unless a flow with this name replaced it meanwhile.
    std::unique_lock lock(m_mutex);
    const auto it = m_allowedMap.find(ip);
    if (it == m_allowedMap.end()) {
        return false;
    }
    if (holdsFor(it->second, domain)) {
        return true;
    }
    m_allowedMap.erase(it);
    return false;
}

bool AllowedCacheService::contains(const std::string& ip) const {
    std::shared_lock lock(m_mutex);
    return m_allowedMap.find(ip) != m_allowedMap.end();
}

std::shared_ptr<AllowedClass> AllowedCacheService::find(const std::string& ip) const {
    std::shared_lock lock(m_mutex);
    const auto it = m_allowedMap.find(ip);
    return it == m_allowedMap.end() ? nullptr : it->second.record;
}

void AllowedCacheService::removeAll() {
    std::unordered_map<std::string, Entry> old;
    std::unique_lock lock(m_mutex);
    old.swap(m_allowedMap);
    lock.unlock();
}

std::size_t AllowedCacheService::count() const {
    std::shared_lock lock(m_mutex);
    return m_allowedMap.size();
}

} // namespace tw
