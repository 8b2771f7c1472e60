#pragma once

// The block check: whether a flow that passed the allow check is to be blocked, and under which threat
// category. In order, the first rule that hits decides: the blocked cache, the process deny list, the
// user's address deny list, the blocks rules file's address tables; then with a host name the domain deny
// lists, the homograph test and the filters rules file's host lists, without one the fixed DDS addresses
// and the bare-address rule; last the country of the address. A flow found harmless and local, or
// harmless by country, enters the allowed cache. Its own address tables are filled from the blocks file.

#include "com_tarnwick_macos_agent_filter/filter/AllowedCacheService.h"
#include "com_tarnwick_macos_agent_filter/filter/BlockAllowBase.h"
#include "com_tarnwick_macos_agent_filter/filter/BlockedCacheService.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterRulesCheckService.h"
#include "com_tarnwick_macos_agent_filter/filter/GeoLookup.h"
#include "com_tarnwick_macos_agent_filter/filter/LazyProcess.h"
#include "com_tarnwick_macos_agent_filter/filter/UserLists.h"
#include "shared/BlockedClass.h"
#include "shared/GeoClass.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw {

/// The fixed addresses whose flows without a host name are blocked as Persistence: one /24 network, given
/// by its network address, and two single addresses.
struct DDSAddresses {
    std::string DDSClassC = "192.0.2.0";
    std::string DDSip1 = "203.0.113.250";
    std::string DDSip2 = "203.0.113.251";
};

struct BlockCheckResult {
    bool blocked = false;
    bool fromCache = false;
    /// Always present; type None when not blocked.
    std::shared_ptr<BlockedClass> record;
    /// Present only for a block by country.
    std::optional<GeoClass> geo;
    /// Not blocked only because the address's country is not known yet, and a lookup of it is under way.
    bool awaitingLocation = false;
};

class BlockedCheckService : public BlockAllowBase {
public:
    /// Seconds since 1970 (the time stamp of allowed-cache records).
    using Clock = std::function<double()>;

    BlockedCheckService(BlockedCacheService& blockedCache, AllowedCacheService& allowedCache,
                        FilterRulesCheckService& filterRules, GeoLookup& geo, const UserListsSource& lists,
                        DDSAddresses dds = {}, Clock clock = {});

    /// The whole decision for one flow. The process (its name empty when unknown) is looked up only when a
    /// step needs it: a cached Process block for the address, or a process deny list with an entry.
    BlockCheckResult check(const std::string& ip, const std::optional<std::string>& domain, std::int64_t port,
                           LazyProcess& process) const;
    /// `aliases`: the further names the address goes by; with a domain, each name rule is tried on the
    /// domain, then on each alias, and a hit carries the name that matched as its host.
    BlockCheckResult check(const std::string& ip, const std::optional<std::string>& domain, std::int64_t port,
                           LazyProcess& process, const UserLists& lists,
                           const std::vector<std::string>& aliases = {}) const;

    /// The process deny list: the first entry contained in the name is a hit of type Process.
    std::pair<bool, ThreatType> checkProcess(LazyProcess& process, const UserLists& lists) const;

    /// Table form (`listForm` false): the blocks file's tables. List form: the user's deny list; a hit is
    /// DenyList.
    std::pair<bool, ThreatType> checkAddressList(const std::string& ip, bool listForm, const UserLists* lists) const;

    bool isDDSAddress(std::string_view ip) const;

    /// Whether the host holds one of the letters that pass for Latin ones (Cyrillic а е о р ѕ ӏ ԁ ԛ ԝ,
    /// Greek lunate sigma ϲ).
    static bool isHomograph(std::string_view host);

    const DDSAddresses& ddsAddresses() const { return m_dds; }

private:
    /// Caches the address as harmless for flows with the name `domain` (or without a name).
    BlockCheckResult allowedRecord(const std::string& ip, std::int64_t port,
                                   const std::optional<std::string>& domain) const;
    BlockCheckResult geography(const std::string& ip, std::int64_t port,
                               const std::optional<std::string>& domain) const;

    BlockedCacheService& m_blockedCache;
    AllowedCacheService& m_allowedCache;
    FilterRulesCheckService& m_filterRules;
    GeoLookup& m_geo;
    const UserListsSource& m_lists;
    DDSAddresses m_dds;
    Clock m_clock;
};

} // namespace tw
