#include "com_tarnwick_macos_agent_filter/filter/DNSCacheService.h"

#include "platform/oslog/OSLog.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace tw {

DNSCacheService& DNSCacheService::shared() {
    static DNSCacheService instance;
    return instance;
}

void DNSCacheService::store(const std::string& hostname, const std::vector<std::string>& addresses) {
    DNSCacheObject object{hostname, addresses, std::chrono::system_clock::now()};
    {
        nlohmann::ordered_json j;
        j["Hostname"] = object.Hostname;
        j["ipAddresses"] = object.ipAddresses;
        j["timestamp"] = std::chrono::duration<double>(object.timestamp.time_since_epoch()).count();
        // Names come off the wire: text that is not UTF-8 is replaced rather than failing the line.
        std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        oslog::defaultLog().debug("Agent: => Storing DNS Cache Object: %{public}@", text);
    }
    std::unique_lock lock(m_mutex);
    if (m_cache.size() >= maxCacheSize) m_cache.pop_front();
    m_cache.push_back(std::move(object));
}

std::optional<std::string> DNSCacheService::lookup(const std::string& address) const {
    std::shared_lock lock(m_mutex);
    for (const auto& object : m_cache) {
        for (const auto& a : object.ipAddresses) {
            if (a == address) return object.Hostname;
        }
    }
    return std::nullopt;
}

void DNSCacheService::clear() {
    std::unique_lock lock(m_mutex);
    m_cache.clear();
}

std::size_t DNSCacheService::count() const {
    std::shared_lock lock(m_mutex);
    return m_cache.size();
}

std::vector<DNSCacheObject> DNSCacheService::objects() const {
    std::shared_lock lock(m_mutex);
    return {m_cache.begin(), m_cache.end()};
}

} // namespace tw
