#include "com_tarnwick_macos_agent_filter/filter/DNSCacheService.h"

#include "platform/oslog/OSLog.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace tw {

namespace {

void logStore(const std::vector<std::string>& names, const std::vector<std::string>& addresses,
              std::chrono::system_clock::time_point now) {
    if (!oslog::defaultLog().enabled(oslog::Level::debug)) {
        return;
    }
    nlohmann::ordered_json j;
    j["Hostname"] = names.front();
    j["ipAddresses"] = addresses;
    j["timestamp"] = std::chrono::duration<double>(now.time_since_epoch()).count();
    if (names.size() > 1) {
        j["aliases"] = std::vector<std::string>(names.begin() + 1, names.end());
    }
    // Names come off the wire: text that is not UTF-8 is replaced rather than failing the line.
    const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    oslog::defaultLog().debug("Agent: => Storing DNS Cache Object: %{public}@", text);
}

} // namespace

DNSCacheService& DNSCacheService::shared() {
    static DNSCacheService instance;
    return instance;
}

void DNSCacheService::fileLocked(const std::string& address, std::vector<std::string> names,
                                 std::chrono::system_clock::time_point now) {
    auto it = m_byAddress.find(address);
    if (it != m_byAddress.end()) {
        it->second.names = std::move(names);
        it->second.timestamp = now;
        m_ages.splice(m_ages.end(), m_ages, it->second.age);
        return;
    }
    if (m_byAddress.size() >= maxCacheSize) {
        m_byAddress.erase(m_ages.front());
        m_ages.pop_front();
    }
    m_ages.push_back(address);
    m_byAddress.emplace(address, Entry{std::move(names), now, std::prev(m_ages.end())});
}

void DNSCacheService::store(const std::string& hostname, const std::vector<std::string>& addresses) {
    const auto now = std::chrono::system_clock::now();
    logStore({hostname}, addresses, now);
    std::unique_lock lock(m_mutex);
    for (const auto& address : addresses) {
        fileLocked(address, {hostname}, now);
    }
}

void DNSCacheService::storeNames(const std::string& address, std::vector<std::string> names) {
    if (names.empty()) {
        return;
    }
    const auto now = std::chrono::system_clock::now();
    logStore(names, {address}, now);
    std::unique_lock lock(m_mutex);
    fileLocked(address, std::move(names), now);
}

std::optional<std::string> DNSCacheService::lookup(const std::string& address) const {
    std::shared_lock lock(m_mutex);
    const auto it = m_byAddress.find(address);
    if (it == m_byAddress.end()) {
        return std::nullopt;
    }
    return it->second.names.front();
}

std::vector<std::string> DNSCacheService::names(const std::string& address) const {
    std::shared_lock lock(m_mutex);
    const auto it = m_byAddress.find(address);
    return it == m_byAddress.end() ? std::vector<std::string>{} : it->second.names;
}

void DNSCacheService::clear() {
    std::unique_lock lock(m_mutex);
    m_byAddress.clear();
    m_ages.clear();
}

std::size_t DNSCacheService::count() const {
    std::shared_lock lock(m_mutex);
    return m_byAddress.size();
}

std::vector<std::string> DNSCacheService::addresses() const {
    std::shared_lock lock(m_mutex);
    return {m_ages.begin(), m_ages.end()};
}

} // namespace tw
