#include "com_tarnwick_macos_agent_filter/filter/BlockedCacheService.h"

#include "com_tarnwick_macos_agent_filter/filter/HostText.h"

#include <algorithm>
#include <mutex>

namespace tw {

const BlockedCacheService::Entry* BlockedCacheService::entryFor(const Entries& entries,
                                                                const std::optional<std::string>& domain) {
    if (domain) {
        for (const Entry& entry : entries) {
            if (entry.flowHost && hosttext::matchesHostKey(*entry.flowHost, *domain)) {
                return &entry;
            }
        }
        return nullptr;
    }
    for (const Entry& entry : entries) {
        if (!entry.flowHost) {
            return &entry;
        }
    }
    // A flow without a name has no name to be judged by: what was blocked last at the address answers it.
    return entries.empty() ? nullptr : &entries.back();
}

bool BlockedCacheService::needsProgram(const Entry& entry, const std::optional<std::string>& domain) {
    // A block by name holds for every program that asks for the name; a block by address, process or
    // country made for a named flow holds for that flow's program (the same destination asked for again).
    return entry.record->type == ThreatType::Process || (domain && !entry.record->host);
}

bool BlockedCacheService::programMatches(const Entry& entry, const std::optional<std::string>& domain,
                                         std::string_view processName) {
    return !needsProgram(entry, domain) || entry.processName == processName;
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
        const Entry* entry = entryFor(it->second, domain);
        if (!entry) {
            return nullptr;
        }
        found = entry->record;
        if (needsProgram(*entry, domain)) {
            owner = entry->processName;
        }
    }
    // The program is looked up outside the lock; another program's flow is a miss (and a fresh block for it
    // replaces the entry).
    if (owner && *owner != process.nameOrEmpty()) {
        return nullptr;
    }
    return found;
}

BlockedCacheService::Entry BlockedCacheService::makeEntry(std::shared_ptr<BlockedClass> record,
                                                          std::string_view processName,
                                                          const std::optional<std::string>& flowHost) {
    std::optional<std::string> folded;
    if (flowHost) {
        folded = hosttext::hostKey(*flowHost);
    }
    return Entry{std::move(record), std::string(processName), std::move(folded)};
}

void BlockedCacheService::storeLocked(std::string key, Entry entry) {
    Entries& entries = m_blockedMap[std::move(key)];
    const auto same =
        std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.flowHost == entry.flowHost; });
    if (same != entries.end()) {
        entries.erase(same);
    } else if (entries.size() >= kNamesPerAddress) {
        // An address blocked under ever new names (a wildcard rule meeting random subdomains) keeps its
        // newest ones; an older name asked for again is decided afresh.
        entries.erase(entries.begin());
    }
    entries.push_back(std::move(entry));
}

void BlockedCacheService::insert(std::shared_ptr<BlockedClass> record, std::string_view processName,
                                 const std::optional<std::string>& flowHost) {
    if (!record) {
        return;
    }
    std::string key = record->ipAddress;
    const std::optional<std::string>& name = flowHost ? flowHost : record->host;
    Entry entry = makeEntry(std::move(record), processName, name);
    std::unique_lock lock(m_mutex);
    storeLocked(std::move(key), std::move(entry));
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
    if (it != m_blockedMap.end()) {
        const Entry* existing = entryFor(it->second, flowHost);
        if (existing && programMatches(*existing, flowHost, processName)) {
            return {existing->record, false};
        }
    }
    storeLocked(std::move(key), std::move(entry));
    return {std::move(record), true};
}

void BlockedCacheService::remove(const std::string& ip) {
    std::unique_lock lock(m_mutex);
    m_blockedMap.erase(ip);
}

void BlockedCacheService::removeAll() {
    std::unordered_map<std::string, Entries> old;
    {
        std::unique_lock lock(m_mutex);
        old.swap(m_blockedMap);
    }
}

std::size_t BlockedCacheService::count() const {
    std::shared_lock lock(m_mutex);
    std::size_t n = 0;
    for (const auto& [ip, entries] : m_blockedMap) {
        n += entries.size();
    }
    return n;
}

} // namespace tw
