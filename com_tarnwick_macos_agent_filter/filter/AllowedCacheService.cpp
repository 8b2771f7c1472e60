/*
 * Remembers harmless addresses in a map, beside a list of the same addresses in order of arrival.
 * Each entry keeps an iterator to its list node, so the two must change together under the
 * exclusive lock. A lookup starts under the shared lock and takes the exclusive one only when the
 * record was made for another name.
 */
#include "com_tarnwick_macos_agent_filter/filter/AllowedCacheService.h"

#include "com_tarnwick_macos_agent_filter/filter/HostText.h"

#include <algorithm>
#include <mutex>

namespace tw {

// The limit is at least 1: with 0, the first insert would take the front of an empty list.
AllowedCacheService::AllowedCacheService(std::size_t addressLimit)
    : m_addressLimit(std::max<std::size_t>(addressLimit, 1)) {}

void AllowedCacheService::insert(const std::string& ip, std::shared_ptr<AllowedClass> record,
                                 const std::optional<std::string>& flowHost) {
    std::optional<std::string> folded;
    if (flowHost) {
        folded = hosttext::hostKey(*flowHost);
    }
    std::unique_lock lock(m_mutex);
    if (const auto it = m_allowedMap.find(ip); it != m_allowedMap.end()) {
        it->second.record = std::move(record);
        it->second.flowHost = std::move(folded);
        // Splicing moves the node without invalidating the stored iterator and makes the address
        // the newest: with a limit of 2, inserting A, B, A, C drops B.
        m_arrivals.splice(m_arrivals.end(), m_arrivals, it->second.arrival);
        return;
    }
    if (m_allowedMap.size() >= m_addressLimit) {
        m_allowedMap.erase(m_arrivals.front());
        m_arrivals.pop_front();
    }
    const auto arrival = m_arrivals.insert(m_arrivals.end(), ip);
    m_allowedMap.emplace(ip, Entry{std::move(record), std::move(folded), arrival});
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
    // The shared lock cannot be upgraded, so the entry is sought again: another thread may have
    // removed or replaced it in between.
    const auto it = m_allowedMap.find(ip);
    if (it == m_allowedMap.end()) {
        return false;
    }
    if (holdsFor(it->second, domain)) {
        return true;
    }
    // The list node goes first, since the iterator to it lives in the map entry.
    m_arrivals.erase(it->second.arrival);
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
    std::list<std::string> oldArrivals;
    std::unique_lock lock(m_mutex);
    old.swap(m_allowedMap);
    oldArrivals.swap(m_arrivals);
    // The old entries are destroyed after the unlock, so freeing a full cache does not hold up
    // lookups.
    lock.unlock();
}

std::size_t AllowedCacheService::count() const {
    std::shared_lock lock(m_mutex);
    return m_allowedMap.size();
}

} // namespace tw
