#pragma once

// The geofence's answer for a remote address: is it located in a blocked country? Answers at once from
// what is known (the located addresses in memory, then the geo log) and otherwise resolves the address in
// the background through the geo-IP service, answering "pending" until the location is known. A lookup never
// waits for the network; a caller that wants the answer asks to be told when the resolution ends.
//
// A service that fails is asked with restraint: an address whose lookup failed rests (a minute, doubling with
// each further failure up to an hour) before it is asked again, and after several failures in a row the whole
// service rests the same way, then one address tries it before the others are asked again.

#include "com_tarnwick_macos_agent_filter/filter/GeoIpClient.h"
#include "com_tarnwick_macos_agent_filter/filter/GeoIpRepository.h"
#include "com_tarnwick_macos_agent_filter/filter/GeoLookup.h"
#include "shared/GeoClass.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tw {

namespace platform {
struct InstallationConfig;
}

class GeoIpService : public GeoLookup {
public:
    /// Located addresses kept in memory.
    static constexpr std::size_t kCacheLimit = 1000;

    struct Limits {
        /// Requests to the geo-IP service at once.
        std::size_t concurrentResolutions = 4;
        /// Addresses waiting for a request; beyond this, new addresses are answered pending without one
        /// (a later flow asks again).
        std::size_t queuedResolutions = 256;
        /// How long an address whose lookup failed rests before it is asked again; each further failure
        /// doubles it, up to `longestRest`. The whole service rests the same way.
        std::chrono::seconds firstRest{60};
        std::chrono::seconds longestRest{3600};
        /// Failed lookups in a row (no answer between them) after which the whole service rests.
        std::size_t failuresBeforeServiceRest = 3;
    };

    /// The time the rests are measured in (tests pass their own).
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    GeoIpService(std::shared_ptr<GeoIpClient> client, std::shared_ptr<GeoIpRepository> repository,
                 std::set<std::string> blockedCountries, Limits limits, Clock clock = {});
    GeoIpService(std::shared_ptr<GeoIpClient> client, std::shared_ptr<GeoIpRepository> repository,
                 std::set<std::string> blockedCountries = {})
        : GeoIpService(std::move(client), std::move(repository), std::move(blockedCountries), Limits{}) {}
    /// Resolutions still running end without effect.
    ~GeoIpService() override;

    /// The daemon's service: the geo-IP service of the installation's configuration, the shared geo log, and
    /// the blocked countries of AgentDefaults::shared() as they are now.
    static std::shared_ptr<GeoIpService> make(const platform::InstallationConfig& config,
                                              std::shared_ptr<platform::URLSession> session);

    /// The process's service, once installed (the daemon builds it at start from its configuration).
    static std::shared_ptr<GeoIpService> shared();
    static void installShared(std::shared_ptr<GeoIpService> service);

    /// - local or empty address, or no blocked country: not blocked, not pending;
    /// - known location in a blocked country (memory, then the geo log): blocked, and logged in the geo log;
    /// - known location elsewhere: not blocked, not pending;
    /// - unknown: not blocked, pending; resolving when a resolution runs or waits (one per address at a time),
    ///   not when the address or the whole service rests after failures, or too many addresses wait.
    GeoLookupResult lookup(const std::string& address) override;

    bool whenResolved(const std::string& address, std::function<void(bool located)> ended) override;

    /// Replaces the blocked country codes (compared without regard to case).
    void setBlockedCountries(const std::set<std::string>& codes);
    std::set<std::string> blockedCountries() const;

    /// The record made from a service answer: a new id, now as time stamp, a day as lifetime, the
    /// coordinates as their shortest round-trip decimal texts.
    static GeoClass makeGeoClass(const LocationResponse& response);
    /// Keeps a location in memory (at the limit, one other entry makes room).
    void cacheGeo(const std::string& address, const GeoClass& geo);
    std::optional<GeoClass> cachedGeo(const std::string& address) const;
    std::size_t cacheSize() const;
    /// Whether a resolution of the address is under way or waiting.
    bool isResolving(const std::string& address) const;
    /// Whether the address rests after a failed lookup (it is not asked until the rest is over).
    bool isResting(const std::string& address) const;
    /// Whether the whole service rests after failures in a row (no address is asked until one tries it).
    bool isServiceResting() const;

    /// Called after each resolution has ended (tests wait on it).
    void setResolutionObserver(std::function<void(const std::string& address, bool located)> observer);

private:
    struct State;
    static void pump(const std::shared_ptr<State>& state);
    static void finishResolution(const std::weak_ptr<State>& weak, const std::string& address,
                                 Expected<LocationResponse, NetworkingError> result);
    static void announceEnd(State& state, const std::string& address, bool located,
                            std::vector<std::function<void(bool)>> waiters);

    std::shared_ptr<State> m_state;
};

/// A coordinate as the shortest decimal text that reads back as the same double, with at least one digit
/// after the point: 51.5074, -0.1278, 0.0.
std::string coordinateText(double value);

} // namespace tw
