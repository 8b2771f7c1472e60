#include "com_tarnwick_macos_agent_filter/filter/BlockedCacheService.h"

#include "com_tarnwick_macos_agent_filter/filter/HostText.h"

#include <mutex>

namespace tw {

BlockedCacheService::Match BlockedCacheService::match(const Entry& entry, const std::optional<std::string>& domain) {
    if (!entry.record) {
        return Match::stale;
    }
    if (entry.record->host.has_value() || !domain.has_value()) {
        return Match::valid;
    }
    return entry.flowHost && hosttext::matchesHostKey(*entry.flowHost, *domain) ? Match::sameFlowName : Match::stale;
}

std::shared_ptr<BlockedClass>
BlockedCacheService::lookup(const std::string& ip, const std::optional<std::string>& domain, LazyProcess& process) {
    std::shared_ptr<BlockedClass> found;
    std::optional<std::string> owner; // the program the record holds for only
    {
        std::shared_lock lock(m_mutex);
        const auto it = m_blockedMap.find(ip);
        if (it == m_blockedMap.end()) {
            return nullptr;
        }
        const Entry& entry = it->second;
        switch (match(entry, domain)) {
        case Match::valid:
            found = entry.record;
            if (found->type == ThreatType::Process) {
                owner = entry.processName;
            }
            break;
        case Match::sameFlowName:
            // The same destination asked for again: by the same program, it is the same block.
            found = entry.record;
            owner = entry.processName;
            break;
        case Match::stale:
            break;
        }
    }
    if (found) {
        // The program is looked up outside the lock; another program's flow is a miss (and a fresh block
        // for it replaces the entry).
        if (owner && *owner != process.nameOrEmpty()) {
            return nullptr;
        }
        return found;
    }
    // Remove it unless another flow replaced it meanwhile.
    std::unique_lock lock(m_mutex);
    const auto it = m_blockedMap.find(ip);
    if (it != m_blockedMap.end() && match(it->second, domain) == Match::stale) {
        m_blockedMap.erase(it);
    }
    return nullptr;
}

bool BlockedCacheService::answers(const Entry& entry, const std::optional<std::string>& domain,
                                  std::string_view processName) {
    switch (match(entry, domain)) {
    case Match::valid:
        return entry.record->type != ThreatType::Process || entry.processName == processName;
    case Match::sameFlowName:
        return entry.processName == processName;
    case Match::stale:
        break;
    }
    return false;
}

BlockedCacheService::Entry BlockedCacheService::makeEntry(std::shared_ptr<BlockedClass> record,
                                                          std::string_view processName,
                                                          const std::optional<std::string>& flowHost) {
    std::optional<std::string> folded;
    if (flowHost && !record->host) {
        folded = hosttext::hostKey(*flowHost);
    }
    return Entry{std::move(record), std::string(processName), std::move(folded)};
}

void BlockedCacheService::insert(std::shared_ptr<BlockedClass> record, std::string_view processName,
                                 const std::optional<std::string>& flowHost) {
    if (!record) {
        return;
    }
    std::string key = record->ipAddress;
    Entry entry = makeEntry(std::move(record), processName, flowHost);
    std::unique_lock lock(m_mutex);
    m_blockedMap.insert_or_assign(std::move(key), std::move(entry));
}

BlockedCacheService::Insertion BlockedCacheService::insertIfNew(std::shared_ptr<BlockedClass> record,
                                                                std::string_view processName,
                                                                const std::optional<std::string>& flowHost) {
    if (!record) {
        return {};
    }
    std::string key = record->ipAddress;
    Entry entry = makeEntry(record, processName, flowHost);
    std::unique_lock lock(m_mutex);
    const auto it = m_blockedMap.find(key);
    if (it != m_blockedMap.end() && answers(it->second, flowHost, processName)) {
        return {it->second.record, false};
    }
    m_blockedMap.insert_or_assign(std::move(key), std::move(entry));
    return {std::move(record), true};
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
