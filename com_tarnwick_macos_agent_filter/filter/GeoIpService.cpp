/*
 * Decides whether a remote address lies in a blocked country, from memory first, then the
 * repository, and otherwise by a queued background request. lookup puts an unknown address in
 * `resolving` and the queue, pump hands queued addresses to the client up to the concurrency
 * limit, and finishResolution stores the answer, updates the rests, frees the slot and pumps
 * again. The working data sits in a State that the client's callbacks reach through a weak_ptr, so
 * an answer arriving after the service is gone is dropped. The State's mutexes are not nested, and
 * waiters and the observer are called with none of them held.
 */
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

// Wall-clock time, for the time stamps of records. Rests are measured on the steady clock instead,
// so a change of the system time neither shortens nor prolongs them.
double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// With `pending` false the answer is final for the current country list; with `pending` true the
// flow passes only because its location is unknown.
GeoLookupResult notBlocked(const std::string& address, bool pending, bool resolving = false) {
    GeoLookupResult r;
    r.blocked = false;
    r.pending = pending;
    r.resolving = resolving;
    r.blockedClass = std::make_shared<BlockedClass>();
    r.blockedClass->type = ThreatType::None;
    r.blockedClass->ipAddress = address;
    return r;
}

// `country` takes the country code as the record spells it, not the country's name; lower case
// serves the comparison alone.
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

// Guards the pointer, not the service behind it. Callers of shared() hold their own reference, so
// a replaced service lives until the last of them lets go.
std::mutex g_sharedMutex;
std::shared_ptr<GeoIpService> g_shared;

} // namespace

std::string coordinateText(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return "0.0";
    std::string text(buffer, end);
    // 51.0 comes out of to_chars as "51" and becomes "51.0". The 'e' leaves exponent forms such as
    // "1e+30" alone, and the 'n' does the same for "nan" and "inf".
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0"; // integral values keep one decimal
    return text;
}

struct GeoIpService::State {
    // The client, repository, limits and clock are set in the constructor and not replaced later,
    // so they are read without a lock.
    std::shared_ptr<GeoIpClient> client;
    std::shared_ptr<GeoIpRepository> repository;
    Limits limits;
    Clock clock;

    mutable std::mutex countriesMutex;
    // Replaced as a whole, never changed in place: a reader copies the pointer under the lock and
    // then searches its set without it.
    std::shared_ptr<const std::set<std::string>> blocked; // lower case

    mutable std::mutex cacheMutex;
    std::unordered_map<std::string, GeoClass> cache;

    // Resolutions: an address is in `resolving` from the moment it is queued until its answer is cached
    // (or has failed), so that a burst of flows to one address makes one request.
    mutable std::mutex resolvingMutex;
    std::unordered_set<std::string> resolving;
    // Each queued address is also in `resolving`; pump takes them in order of arrival.
    std::deque<std::string> queue;
    // Counts requests handed to the client and not yet finished. While resolvingMutex is free,
    // `resolving` holds as many addresses as the queue and inFlight together. This relies on the
    // client calling back exactly once per request: a missing call would keep its slot taken for
    // good.
    std::size_t inFlight = 0;
    /// Told when the resolution of their address ends.
    std::unordered_map<std::string, std::vector<std::function<void(bool)>>> waiters;

    // Rests after failures (under resolvingMutex). An address that failed is not asked until its rest is over;
    // a service that failed several times in a row is not asked at all until its rest is over, and then by
    // one resolution (the probe) alone, whose answer ends the rest or doubles it.
    struct Rest {
        std::chrono::steady_clock::time_point until;
        std::chrono::seconds length{0};
    };
    // An entry stays after its rest is over, because its length is what the next failure doubles.
    // A located answer removes it.
    std::unordered_map<std::string, Rest> rests;
    std::size_t failuresInARow = 0;
    Rest serviceRest; // length 0: the service is not resting
    // The address that tries the service after a rest; set by lookup and cleared when its
    // resolution ends.
    std::optional<std::string> probe;

    std::mutex observerMutex;
    std::function<void(const std::string&, bool)> observer;

    std::shared_ptr<const std::set<std::string>> blockedCountries() const {
        std::lock_guard lock(countriesMutex);
        return blocked;
    }

    // Returns a copy, since another thread may replace or evict the entry as soon as the lock is
    // released.
    std::optional<GeoClass> cached(const std::string& address) const {
        std::lock_guard lock(cacheMutex);
        auto it = cache.find(address);
        if (it == cache.end()) return std::nullopt;
        return it->second;
    }

    // Called with resolvingMutex held, so a clock passed in must not call back into the service:
    // it would lock the same mutex twice.
    std::chrono::steady_clock::time_point now() const { return clock ? clock() : std::chrono::steady_clock::now(); }

    /// Whether a resolution of the address may start now (under resolvingMutex).
    bool mayAsk(const std::string& address, std::chrono::steady_clock::time_point at) const {
        // The address's own rest is checked first, so an address that is still resting cannot
        // become the probe.
        auto it = rests.find(address);
        if (it != rests.end() && at < it->second.until) return false;
        if (serviceRest.length.count() == 0) return true;
        // Reaching `until` does not end the service's rest, as its length stays set until a
        // location arrives. With a rest until second 160, an address at 159 is refused, the first
        // one at 160 passes and becomes the probe, and others are refused until the probe has
        // ended.
        return at >= serviceRest.until && !probe;
    }

    // With the default limits the rests run 60, 120, 240, 480, 960, 1920 and then 3600 seconds,
    // where doubling would give 3840.
    std::chrono::seconds longer(std::chrono::seconds length) const {
        if (length.count() == 0) return limits.firstRest;
        return std::min(length * 2, limits.longestRest);
    }

    /// Lets the address rest after a failed lookup (under resolvingMutex); returns the rest's length.
    std::chrono::seconds restAddress(const std::string& address, std::chrono::steady_clock::time_point at) {
        auto it = rests.find(address);
        if (it == rests.end()) {
            if (rests.size() >= kCacheLimit) {
                // At the limit, finished rests go first. An address forgotten here starts again at
                // the first rest if it fails once more. If none has finished, one arbitrary entry
                // makes room.
                std::erase_if(rests, [at](const auto& entry) { return entry.second.until <= at; });
                if (rests.size() >= kCacheLimit) rests.erase(rests.begin());
            }
            it = rests.emplace(address, Rest{}).first;
        }
        // A new entry has length 0, which longer() turns into the first rest; an entry kept from
        // an earlier failure doubles.
        it->second.length = longer(it->second.length);
        it->second.until = at + it->second.length;
        return it->second.length;
    }

    void store(const std::string& address, const GeoClass& geo) {
        std::lock_guard lock(cacheMutex);
        // A known address is updated before the limit is looked at, so refreshing it in a full
        // cache evicts nothing.
        auto it = cache.find(address);
        if (it != cache.end()) {
            it->second = geo;
            return;
        }
        // The first entry of an unordered_map is an arbitrary one, not the oldest.
        if (cache.size() >= kCacheLimit) cache.erase(cache.begin());
        cache.emplace(address, geo);
    }
};

// Ends one resolution, in the client's callback. The state changes under one lock, while logging,
// refilling the slots and calling the waiters follow after it, from local copies.
void GeoIpService::finishResolution(const std::weak_ptr<State>& weak, const std::string& address,
                                    Expected<LocationResponse, NetworkingError> result) {
    auto state = weak.lock();
    if (!state) return; // the service is gone
    const bool located = result.hasValue();
    // An address that cannot form a request says nothing about the service.
    const bool serviceFailed = !located && result.error().kind() != NetworkingError::Kind::invalidURL;
    if (located) {
        // Cached before the address leaves `resolving`, so that no lookup in between starts another request.
        state->store(address, GeoIpService::makeGeoClass(result.value()));
    }
    std::vector<std::function<void(bool)>> waiters;
    std::chrono::seconds addressRest{0};
    std::chrono::seconds serviceRest{0};
    std::size_t failuresInARow = 0;
    bool recovered = false;
    {
        std::lock_guard lock(state->resolvingMutex);
        const auto now = state->now();
        // Compared before the reset, because the failure branch below still needs to know whether
        // this was the probe.
        const bool wasProbe = state->probe == address;
        if (wasProbe) state->probe.reset();
        if (located) {
            state->rests.erase(address);
            state->failuresInARow = 0;
            // Read before the rest is cleared. Any located answer ends the service's rest, also
            // one from a request that was already running when the rest began.
            recovered = state->serviceRest.length.count() != 0;
            state->serviceRest = State::Rest{};
        } else {
            addressRest = state->restAddress(address, now);
            // A probe that ends with invalidURL leaves the service's rest as it was but gives up
            // its place, so another address can try the service.
            if (serviceFailed) {
                ++state->failuresInARow;
                const bool resting = state->serviceRest.length.count() != 0;
                // Requests already running when the rest began may still fail; they count, but do
                // not lengthen it. With the defaults and four requests out, the third failure
                // starts a rest of 60 s, the fourth changes nothing, and a failed probe later
                // makes it 120 s.
                if (wasProbe || (!resting && state->failuresInARow >= state->limits.failuresBeforeServiceRest)) {
                    state->serviceRest.length =
                        state->longer(resting ? state->serviceRest.length : std::chrono::seconds(0));
                    state->serviceRest.until = now + state->serviceRest.length;
                    serviceRest = state->serviceRest.length;
                    failuresInARow = state->failuresInARow;
                }
            }
        }
        // Leaving `resolving` and taking the waiters happen under one lock, the one whenResolved
        // holds too, so a waiter is either collected here or refused there.
        state->resolving.erase(address);
        --state->inFlight;
        if (auto it = state->waiters.find(address); it != state->waiters.end()) {
            waiters = std::move(it->second);
            state->waiters.erase(it);
        }
    }
    if (!located) {
        oslog::defaultLog().error("Agent: Error resolving location for IP: %{public}@ (not asked again for %ld s)",
                                  address, static_cast<long>(addressRest.count()));
    }
    if (serviceRest.count() != 0) {
        oslog::defaultLog().error("Agent: The geo-IP service failed %ld times in a row: no location is asked for "
                                  "%ld s, then one address tries it",
                                  failuresInARow, static_cast<long>(serviceRest.count()));
    }
    if (recovered) oslog::defaultLog().notice("Agent: The geo-IP service answers again");
    // The freed slot is refilled before the waiters run, so a slow callback does not hold up the
    // queue. If this failure began a rest, pump drops the waiting addresses instead.
    pump(state);
    announceEnd(*state, address, located, std::move(waiters));
}

// Must be called without the State's locks, as callbacks may use the service again. The address
// has already left `resolving`, so a waiter that repeats the lookup after a success finds the
// location in memory, unless it was evicted meanwhile.
void GeoIpService::announceEnd(State& state, const std::string& address, bool located,
                               std::vector<std::function<void(bool)>> waiters) {
    for (auto& ended : waiters)
        ended(located);
    // Copied under the lock and called outside it, so the observer may itself call
    // setResolutionObserver.
    std::function<void(const std::string&, bool)> observer;
    {
        std::lock_guard lock(state.observerMutex);
        observer = state.observer;
    }
    if (observer) observer(address, located);
}

/// Starts waiting resolutions while there is room. While the service rests, those waiting are dropped unasked
/// (their flows pass as unknown; a later flow asks again).
void GeoIpService::pump(const std::shared_ptr<State>& state) {
    // Both lists are filled under the lock and worked off after it, so that an answer delivered
    // before fetchLocation returns can still take resolvingMutex.
    std::vector<std::string> starting;
    std::vector<std::pair<std::string, std::vector<std::function<void(bool)>>>> dropped;
    {
        std::lock_guard lock(state->resolvingMutex);
        const bool resting = state->serviceRest.length.count() != 0;
        // A limit of 0 counts as 1; otherwise the queue would never move.
        while (state->inFlight < std::max<std::size_t>(1, state->limits.concurrentResolutions) &&
               !state->queue.empty()) {
            std::string address = std::move(state->queue.front());
            state->queue.pop_front();
            // Dropping takes no slot, so with one slot free and ten addresses waiting, none of
            // them the probe, this one pass empties the queue. The dropped addresses get no rest
            // of their own.
            if (resting && state->probe != address) {
                state->resolving.erase(address);
                std::vector<std::function<void(bool)>> waiters;
                if (auto it = state->waiters.find(address); it != state->waiters.end()) {
                    waiters = std::move(it->second);
                    state->waiters.erase(it);
                }
                dropped.emplace_back(std::move(address), std::move(waiters));
                continue;
            }
            starting.push_back(std::move(address));
            // Counted before the lock is released, so two threads pumping at once cannot exceed
            // the limit together.
            ++state->inFlight;
        }
    }
    for (auto& [address, waiters] : dropped) {
        oslog::defaultLog().debug("Agent: The geo-IP service rests: %{public}@ is not asked", address);
        announceEnd(*state, address, false, std::move(waiters));
    }
    // A shared_ptr in the callback would keep the State alive, and with it the client it owns, for
    // as long as the callback exists.
    std::weak_ptr<State> weak = state;
    for (auto& address : starting) {
        state->client->fetchLocation(address, [weak, address](Expected<LocationResponse, NetworkingError> r) {
            finishResolution(weak, address, std::move(r));
        });
    }
}

GeoIpService::GeoIpService(std::shared_ptr<GeoIpClient> client, std::shared_ptr<GeoIpRepository> repository,
                           std::set<std::string> blockedCountries, Limits limits, Clock clock)
    : m_state(std::make_shared<State>()) {
    m_state->client = std::move(client);
    m_state->repository = std::move(repository);
    m_state->limits = limits;
    m_state->clock = std::move(clock);
    // Also makes `blocked` non-null, which lookup relies on when it dereferences the pointer.
    setBlockedCountries(blockedCountries);
}

GeoIpService::~GeoIpService() = default;

std::shared_ptr<GeoIpService> GeoIpService::make(const platform::InstallationConfig& config,
                                                 std::shared_ptr<platform::URLSession> session) {
    // Without a snapshot the set stays empty, and lookup lets addresses pass without asking for a
    // location until setBlockedCountries supplies codes.
    std::set<std::string> blocked;
    if (auto snapshot = AgentDefaults::shared().snapshot())
        blocked.insert(snapshot->BlockedCountryCodes.begin(), snapshot->BlockedCountryCodes.end());
    return std::make_shared<GeoIpService>(std::make_shared<GeoIpClient>(std::move(session), config.geoIpURL),
                                          GeoIpRepository::shared(), std::move(blocked));
}

// Null until installShared has been called.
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
    // With nothing to compare against, no request is spent on the address.
    if (blocked->empty()) return notBlocked(address, false);
    // Checked early so that a burst of flows to one address does not search the repository for
    // each of them.
    if (isResolving(address)) return notBlocked(address, true, true);

    // Records hold the location, not the verdict, so a changed country list applies at once to
    // addresses already known.
    auto judge = [&](const GeoClass& geo) -> GeoLookupResult {
        if (blocked->contains(asciiLowercased(geo.countryCode))) {
            if (m_state->repository) m_state->repository->add(geo);
            return blockedBy(address, geo);
        }
        return notBlocked(address, false);
    };
    if (auto geo = m_state->cached(address)) return judge(*geo);
    // The repository may be null; then memory alone is asked before a request is queued.
    if (m_state->repository) {
        if (auto geo = m_state->repository->find(address)) return judge(*geo);
    }

    bool start = false, resolving = false;
    {
        std::lock_guard lock(m_state->resolvingMutex);
        // Checked again, because another thread may have queued the address since the first check;
        // from here on, test and insertion share one lock.
        if (m_state->resolving.contains(address)) {
            resolving = true;
        } else if (!m_state->mayAsk(address, m_state->now())) {
            // Resting after failures: the flow passes as unknown, without a request or a line in the log.
        } else if (m_state->queue.size() >= m_state->limits.queuedResolutions) {
            oslog::defaultLog().debug("Agent: Geo resolution queue full, %{public}@ left for a later flow", address);
        } else {
            // After a rest, this resolution alone tries the service.
            if (m_state->serviceRest.length.count() != 0) m_state->probe = address;
            m_state->resolving.insert(address);
            m_state->queue.push_back(address);
            start = resolving = true;
        }
    }
    // pump takes resolvingMutex itself, so it runs only after the block above has released it.
    if (start) pump(m_state);
    // `resolving` tells the state from before pump ran. The resolution may have ended since, in
    // which case whenResolved returns false.
    return notBlocked(address, true, resolving);
}

// Test and registration share one lock; otherwise a resolution ending between them would leave the
// waiter uncalled. `ended` must hold a function, as it is called without a check.
bool GeoIpService::whenResolved(const std::string& address, std::function<void(bool located)> ended) {
    std::lock_guard lock(m_state->resolvingMutex);
    if (!m_state->resolving.contains(address)) return false;
    m_state->waiters[address].push_back(std::move(ended));
    return true;
}

void GeoIpService::setBlockedCountries(const std::set<std::string>& codes) {
    // Built before the lock is taken. A lookup already running finishes with the set it copied.
    auto next = std::make_shared<std::set<std::string>>();
    for (const auto& c : codes)
        next->insert(asciiLowercased(c));
    std::lock_guard lock(m_state->countriesMutex);
    m_state->blocked = std::move(next);
}

// Returns the codes in lower case, not as they were passed in.
std::set<std::string> GeoIpService::blockedCountries() const {
    return *m_state->blockedCountries();
}

GeoClass GeoIpService::makeGeoClass(const LocationResponse& response) {
    GeoClass geo;
    geo.id = UUID::random();
    geo.ipAddress = response.ip;
    geo.timeStamp = nowSeconds();
    // In seconds, like timeStamp: 24 * 60 * 60.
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

bool GeoIpService::isResting(const std::string& address) const {
    std::lock_guard lock(m_state->resolvingMutex);
    auto it = m_state->rests.find(address);
    // The time has to be compared too, since an entry outlives its rest.
    return it != m_state->rests.end() && m_state->now() < it->second.until;
}

bool GeoIpService::isServiceResting() const {
    std::lock_guard lock(m_state->resolvingMutex);
    // False once the rest's time is over and no probe has been chosen yet, although the length is
    // still set; true again while a probe runs.
    return m_state->serviceRest.length.count() != 0 && (m_state->now() < m_state->serviceRest.until || m_state->probe);
}

// An empty function removes the observer.
void GeoIpService::setResolutionObserver(std::function<void(const std::string&, bool)> observer) {
    std::lock_guard lock(m_state->observerMutex);
    m_state->observer = std::move(observer);
}

} // namespace tw
