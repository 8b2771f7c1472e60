#include "com_tarnwick_macos_agent_filter/filter/BlockedCacheService.h"

#include <mutex>

namespace tw {

bool BlockedCacheService::isStale(const Entry& entry, const std::optional<std::string>& domain) {
    return !entry.record || (!entry.record->host.has_value() && domain.has_value());
}

std::shared_ptr<BlockedClass>
BlockedCacheService::lookup(const std::string& ip, const std::optional<std::string>& domain, LazyProcess& process) {
    std::shared_ptr<BlockedClass> found;
    std::optional<std::string> owner; // the program a Process record was made for
    {
        std::shared_lock lock(m_mutex);
        const auto it = m_blockedMap.find(ip);
        if (it == m_blockedMap.end()) {
            return nullptr;
        }
        const Entry& entry = it->second;
        if (!isStale(entry, domain)) {
            found = entry.record;
            if (found->type == ThreatType::Process) {
                owner = entry.processName;
            }
        }
    }
    if (found) {
        if (owner && *owner != process.nameOrEmpty()) {
            return nullptr;
        }
        return found;
    }
    // Remove it unless another flow replaced it meanwhile.
    std::unique_lock lock(m_mutex);
    const auto it = m_blockedMap.find(ip);
    if (it != m_blockedMap.end() && isStale(it->second, domain)) {
        m_blockedMap.erase(it);
    }
    return nullptr;
}

void BlockedCacheService::insert(std::shared_ptr<BlockedClass> record, std::string_view processName) {
    if (!record) {
        return;
    }
    std::string key = record->ipAddress;
    std::unique_lock lock(m_mutex);
    m_blockedMap.insert_or_assign(std::move(key), Entry{std::move(record), std::string(processName)});
}

void BlockedCacheService::remove(const std::string& ip) {
    std::unique_lock lock(m_mutex);
    m_blockedMap.erase(ip);
}

void BlockedCacheService::removeAll() {
    std::unordered_map<std::string, Entry> old;
    {
        std::unique_lock lock(m_mutex);
        old.swap(m_blockedMap);
    }
}

std::size_t BlockedCacheService::count() const {
    std::shared_lock lock(m_mutex);
    return m_blockedMap.size();
}

} // namespace tw
