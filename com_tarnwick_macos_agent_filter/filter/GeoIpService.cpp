#include "com_tarnwick_macos_agent_filter/filter/GeoIpService.h"

#include "base/StringHelpers.h"
#include "platform/config/InstallationConfig.h"
#include "platform/oslog/OSLog.h"
#include "shared/AgentDefaults.h"
#include "shared/IPHelper.h"

#include <charconv>
#include <chrono>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tw {

namespace {

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

GeoLookupResult notBlocked(const std::string& address, bool pending) {
    GeoLookupResult r;
    r.blocked = false;
    r.pending = pending;
    r.blockedClass = std::make_shared<BlockedClass>();
    r.blockedClass->type = ThreatType::None;
    r.blockedClass->ipAddress = address;
    return r;
}

GeoLookupResult blockedBy(const std::string& address, const GeoClass& geo) {
    GeoLookupResult r;
    r.blocked = true;
    r.geo = geo;
    r.blockedClass = std::make_shared<BlockedClass>();
    r.blockedClass->type = ThreatType::Geofence;
    r.blockedClass->country = geo.countryCode;
    r.blockedClass->ipAddress = address;
    return r;
}

std::mutex g_sharedMutex;
std::shared_ptr<GeoIpService> g_shared;

} // namespace

std::string coordinateText(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return "0.0";
    std::string text(buffer, end);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0"; // integral values keep one decimal
    return text;
}

struct GeoIpService::State {
    std::shared_ptr<GeoIpClient> client;
    std::shared_ptr<GeoIpRepository> repository;
    Limits limits;

    mutable std::mutex countriesMutex;
    std::shared_ptr<const std::set<std::string>> blocked; // lower case

    mutable std::mutex cacheMutex;
    std::unordered_map<std::string, GeoClass> cache;

    // Resolutions: an address is in `resolving` from the moment it is queued until its answer is cached
    // (or has failed), so that a burst of flows to one address makes one request.
    mutable std::mutex resolvingMutex;
    std::unordered_set<std::string> resolving;
    std::deque<std::string> queue;
    std::size_t inFlight = 0;

    std::mutex observerMutex;
    std::function<void(const std::string&, bool)> observer;

    std::shared_ptr<const std::set<std::string>> blockedCountries() const {
        std::lock_guard lock(countriesMutex);
        return blocked;
    }

    std::optional<GeoClass> cached(const std::string& address) const {
        std::lock_guard lock(cacheMutex);
        auto it = cache.find(address);
        if (it == cache.end()) return std::nullopt;
        return it->second;
    }

    void store(const std::string& address, const GeoClass& geo) {
        std::lock_guard lock(cacheMutex);
        auto it = cache.find(address);
        if (it != cache.end()) {
            it->second = geo;
            return;
        }
        if (cache.size() >= kCacheLimit) cache.erase(cache.begin());
        cache.emplace(address, geo);
    }
};

void GeoIpService::finishResolution(const std::weak_ptr<State>& weak, const std::string& address,
                                    Expected<LocationResponse, NetworkingError> result) {
    auto state = weak.lock();
    if (!state) return; // the service is gone
    bool located = result.hasValue();
    if (located) {
        // Cached before the address leaves `resolving`, so that no lookup in between starts another request.
        state->store(address, GeoIpService::makeGeoClass(result.value()));
    } else {
        oslog::defaultLog().error("Agent: Error resolving location for IP: %{public}@", address);
    }
    {
        std::lock_guard lock(state->resolvingMutex);
        state->resolving.erase(address);
        --state->inFlight;
    }
    pump(state);
    std::function<void(const std::string&, bool)> observer;
    {
        std::lock_guard lock(state->observerMutex);
        observer = state->observer;
    }
    if (observer) observer(address, located);
}

/// Starts waiting resolutions while there is room.
void GeoIpService::pump(const std::shared_ptr<State>& state) {
    std::vector<std::string> starting;
    {
        std::lock_guard lock(state->resolvingMutex);
        while (state->inFlight < std::max<std::size_t>(1, state->limits.concurrentResolutions) &&
               !state->queue.empty()) {
            starting.push_back(std::move(state->queue.front()));
            state->queue.pop_front();
            ++state->inFlight;
        }
    }
    std::weak_ptr<State> weak = state;
    for (auto& address : starting) {
        state->client->fetchLocation(address, [weak, address](Expected<LocationResponse, NetworkingError> r) {
            finishResolution(weak, address, std::move(r));
        });
    }
}

GeoIpService::GeoIpService(std::shared_ptr<GeoIpClient> client, std::shared_ptr<GeoIpRepository> repository,
                           std::set<std::string> blockedCountries, Limits limits)
    : m_state(std::make_shared<State>()) {
    m_state->client = std::move(client);
    m_state->repository = std::move(repository);
    m_state->limits = limits;
    setBlockedCountries(blockedCountries);
}

GeoIpService::~GeoIpService() = default;

std::shared_ptr<GeoIpService> GeoIpService::make(const platform::InstallationConfig& config,
                                                 std::shared_ptr<platform::URLSession> session) {
    std::set<std::string> blocked;
    if (auto snapshot = AgentDefaults::shared().snapshot())
        blocked.insert(snapshot->BlockedCountryCodes.begin(), snapshot->BlockedCountryCodes.end());
    return std::make_shared<GeoIpService>(std::make_shared<GeoIpClient>(std::move(session), config.geoIpURL),
                                          GeoIpRepository::shared(), std::move(blocked));
}

std::shared_ptr<GeoIpService> GeoIpService::shared() {
    std::lock_guard lock(g_sharedMutex);
    return g_shared;
}

void GeoIpService::installShared(std::shared_ptr<GeoIpService> service) {
    std::lock_guard lock(g_sharedMutex);
    g_shared = std::move(service);
}

GeoLookupResult GeoIpService::lookup(const std::string& address) {
    if (address.empty() || IPHelper::isLocalAddress(address)) return notBlocked(address, false);
    auto blocked = m_state->blockedCountries();
    if (blocked->empty()) return notBlocked(address, false);
    if (isResolving(address)) return notBlocked(address, true);

    auto judge = [&](const GeoClass& geo) -> GeoLookupResult {
        if (blocked->contains(asciiLowercased(geo.countryCode))) {
            if (m_state->repository) m_state->repository->add(geo);
            return blockedBy(address, geo);
        }
        return notBlocked(address, false);
    };
    if (auto geo = m_state->cached(address)) return judge(*geo);
    if (m_state->repository) {
        if (auto geo = m_state->repository->find(address)) return judge(*geo);
    }

    bool start = false;
    {
        std::lock_guard lock(m_state->resolvingMutex);
        if (!m_state->resolving.contains(address)) {
            if (m_state->queue.size() >= m_state->limits.queuedResolutions) {
                oslog::defaultLog().debug("Agent: Geo resolution queue full, %{public}@ left for a later flow",
                                          address);
            } else {
                m_state->resolving.insert(address);
                m_state->queue.push_back(address);
                start = true;
            }
        }
    }
    if (start) pump(m_state);
    return notBlocked(address, true);
}

void GeoIpService::setBlockedCountries(const std::set<std::string>& codes) {
    auto next = std::make_shared<std::set<std::string>>();
    for (const auto& c : codes)
        next->insert(asciiLowercased(c));
    std::lock_guard lock(m_state->countriesMutex);
    m_state->blocked = std::move(next);
}

std::set<std::string> GeoIpService::blockedCountries() const {
    return *m_state->blockedCountries();
}

GeoClass GeoIpService::makeGeoClass(const LocationResponse& response) {
    GeoClass geo;
    geo.id = UUID::random();
    geo.ipAddress = response.ip;
    geo.timeStamp = nowSeconds();
    geo.til = 86400;
    geo.countryCode = response.country_code;
    geo.country = response.country_name;
    geo.region = response.region_name;
    geo.city = response.city;
    geo.latitude = coordinateText(response.latitude);
    geo.longitude = coordinateText(response.longitude);
    return geo;
}

void GeoIpService::cacheGeo(const std::string& address, const GeoClass& geo) {
    m_state->store(address, geo);
}

std::optional<GeoClass> GeoIpService::cachedGeo(const std::string& address) const {
    return m_state->cached(address);
}

std::size_t GeoIpService::cacheSize() const {
    std::lock_guard lock(m_state->cacheMutex);
    return m_state->cache.size();
}

bool GeoIpService::isResolving(const std::string& address) const {
    std::lock_guard lock(m_state->resolvingMutex);
    return m_state->resolving.contains(address);
}

void GeoIpService::setResolutionObserver(std::function<void(const std::string&, bool)> observer) {
    std::lock_guard lock(m_state->observerMutex);
    m_state->observer = std::move(observer);
}

} // namespace tw
