#pragma once

// The allowed cache: every address that the block check found harmless, so that later flows to it skip
// all checks until a reload empties the cache. A record holds for the name it was made for: an address
// often serves several names (a CDN, or a name made to resolve there on purpose), and a harmless name
// must not let a listed one through. At most `addressLimit` addresses are kept: past it, the address that
// came in first goes (it is decided afresh when it comes back), so a machine that meets ever new addresses
// keeps a bounded cache between reloads.

#include "shared/BlockedClass.h"

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace tw {

class AllowedCacheService {
public:
    /// Addresses kept by default: as many as the name cache keeps names for.
    static constexpr std::size_t kAddressLimit = 100'000;
    explicit AllowedCacheService(std::size_t addressLimit = kAddressLimit);

    /// Caches the record under the address (insert or replace), for flows with the host name `flowHost`
    /// (letter case aside), or for flows without a name when it is absent.
    void insert(const std::string& ip, std::shared_ptr<AllowedClass> record,
                const std::optional<std::string>& flowHost = std::nullopt);

    /// Whether the cache lets a flow to the address with this host name through: a hit only when the record
    /// was made for the same name (letter case aside), or for no name and the flow has none. A record made
    /// for another name is removed and is a miss: the flow is decided afresh and its verdict takes its place.
    bool lookup(const std::string& ip, const std::optional<std::string>& domain);

    /// Whether the cache holds a record for the address, whatever name it was made for.
    bool contains(const std::string& ip) const;
    std::shared_ptr<AllowedClass> find(const std::string& ip) const;

    /// Replaces the cache by an empty one (the reload paths).
    void removeAll();

    std::size_t count() const;

private:
    struct Entry {
        std::shared_ptr<AllowedClass> record;
        /// The folded host name of the flow the record was made for; none for a flow without a name.
        std::optional<std::string> flowHost;
        /// Where the address stands in the order of arrival.
        std::list<std::string>::iterator arrival;
    };
    static bool holdsFor(const Entry& entry, const std::optional<std::string>& domain);

    mutable std::shared_mutex m_mutex;
    const std::size_t m_addressLimit;
    std::unordered_map<std::string, Entry> m_allowedMap;
    /// The addresses held, the one that came in first at the front.
    std::list<std::string> m_arrivals;
};

} // namespace tw
