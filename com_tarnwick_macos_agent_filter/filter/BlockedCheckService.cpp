/*
 * Decides one flow by a chain of tests in which the first hit returns at once, so the order of the
 * steps is the precedence of the rules. The single tests report whether they hit and with which
 * type, and hit turns that into a result with a fresh record. A flow that no rule stops ends in
 * allowedRecord, which remembers it in the allowed cache, or in geography, which does so only once
 * the country is settled. The blocked cache is only read here: a fresh block is returned with
 * fromCache false and not stored.
 */
#include "com_tarnwick_macos_agent_filter/filter/BlockedCheckService.h"

#include "com_tarnwick_macos_agent_filter/filter/AddressText.h"
#include "com_tarnwick_macos_agent_filter/filter/HostText.h"
#include "com_tarnwick_macos_agent_filter/filter/ListMatching.h"
#include "platform/oslog/OSLog.h"
#include "shared/IPHelper.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

namespace tw {

namespace {

// The address is kept exactly as the flow gave it, because the blocked cache uses it as its key. A
// record without a host, when cached for a named flow, answers only the same program again; one
// with a host answers every program that asks for the name.
std::shared_ptr<BlockedClass> makeRecord(ThreatType type, const std::string& ip,
                                         const std::optional<std::string>& host = std::nullopt) {
    auto record = std::make_shared<BlockedClass>();
    record->type = type;
    record->host = host;
    record->ipAddress = ip;
    return record;
}

BlockCheckResult hit(ThreatType type, const std::string& ip, const std::optional<std::string>& host = std::nullopt) {
    return BlockCheckResult{true, false, makeRecord(type, ip, host), std::nullopt};
}

double systemNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

/// Whether the platform's address parsers read the text as an IPv4 or an IPv6 address.
bool isAddress(const std::string& ip) {
    // Sixteen bytes hold an IPv6 address, the larger of the two forms written here.
    unsigned char buffer[16];
    if (ip.find('\0') != std::string::npos) {
        return false;
    }
    return inet_pton(AF_INET, ip.c_str(), buffer) == 1 || inet_pton(AF_INET6, ip.c_str(), buffer) == 1;
}

/// Decodes the next code point of UTF-8 text; an ill-formed byte gives U+FFFD and is stepped over.
char32_t nextScalar(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // A lead byte of 0x80-0xBF is a continuation byte out of place and gets length 0. Every path
    // moves i on by at least one, which is what ends the caller's loop.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > text.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t value = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: for D0 B0 the lead leaves 0x10, shifted to 0x400,
        // and 0x30 makes it 0x0430.
        value = (value << 6) | (c & 0x3F);
    }
    i += length;
    return value;
}

} // namespace

// The services and the list source are held by reference and must outlive this object. An empty
// clock is replaced by the system clock, so m_clock can be called without a test.
BlockedCheckService::BlockedCheckService(BlockedCacheService& blockedCache, AllowedCacheService& allowedCache,
                                         FilterRulesCheckService& filterRules, GeoLookup& geo,
                                         const UserListsSource& lists, DDSAddresses dds, Clock clock)
    : m_blockedCache(blockedCache), m_allowedCache(allowedCache), m_filterRules(filterRules), m_geo(geo),
      m_lists(lists), m_dds(std::move(dds)), m_clock(clock ? std::move(clock) : Clock(systemNow)) {}

BlockCheckResult BlockedCheckService::check(const std::string& ip, const std::optional<std::string>& domain,
                                            std::int64_t port, LazyProcess& process) const {
    // All steps of one flow are given the same UserLists object, and no aliases.
    return check(ip, domain, port, process, *m_lists.current());
}

BlockCheckResult BlockedCheckService::check(const std::string& ip, const std::optional<std::string>& domain,
                                            std::int64_t port, LazyProcess& process, const UserLists& lists,
                                            const std::vector<std::string>& aliases) const {
    // Being local does not spare an address the caches and deny rules below; it only keeps it from
    // the country lookup and, without a name, from the DDS and bare-address rules.
    const bool local = IPHelper::isLocalAddress(ip);

    // This comes before any list is read, so a rule taken off a list goes on blocking here until
    // the cached entry is gone.
    if (auto cached = m_blockedCache.lookup(ip, domain, process)) {
        return BlockCheckResult{true, true, std::move(cached), std::nullopt};
    }
    // The process and address rules make their records without a host even when the flow has a
    // name, since the name did not decide.
    if (const auto [found, type] = checkProcess(process, lists); found) {
        return hit(type, ip);
    }
    if (const auto [found, type] = checkAddressList(ip, true, &lists); found) {
        return hit(type, ip);
    }
    if (const auto [found, type] = checkAddressList(ip, false, nullptr); found) {
        return hit(type, ip);
    }

    if (domain) {
        // Each rule in turn looks at every name the address goes by: the asked name, then its aliases. The
        // first name a rule holds is the one the block is made under.
        auto firstName = [&](auto&& holds) -> const std::string* {
            if (holds(*domain)) {
                return &*domain;
            }
            for (const std::string& alias : aliases) {
                if (holds(alias)) {
                    return &alias;
                }
            }
            return nullptr;
        };
        if (const std::string* name = firstName([&](const std::string& n) { return lists.denyListHolds(n); })) {
            return hit(ThreatType::DenyList, ip, *name);
        }
        if (const std::string* name = firstName([&](const std::string& n) { return lists.denyWildcardMatches(n); })) {
            return hit(ThreatType::DenyList, ip, *name);
        }
        if (const std::string* name = firstName([](const std::string& n) { return isHomograph(n); })) {
            return hit(ThreatType::Homograph, ip, *name);
        }
        // The lambda writes type for each name it tries, and firstName stops at the first hit, so
        // type belongs to the name returned.
        ThreatType type = ThreatType::None;
        if (const std::string* name = firstName([&](const std::string& n) {
                type = m_filterRules.lookup(n);
                return type != ThreatType::None;
            })) {
            return hit(type, ip, *name);
        }
        // A named flow ends here and never meets the DDS or bare-address rules.
        return local ? allowedRecord(ip, port, domain) : geography(ip, port, domain);
    }

    if (local) {
        return allowedRecord(ip, port, domain);
    }
    // This must come before the bare-address rule, which would take the same addresses and block
    // them as Suspect.
    if (isDDSAddress(ip)) {
        return hit(ThreatType::Persistence, ip);
    }
    if (isAddress(ip)) {
        return hit(ThreatType::Suspect, ip);
    }
    // Only text that the platform does not read as an address gets this far.
    return geography(ip, port, domain);
}

std::pair<bool, ThreatType> BlockedCheckService::checkProcess(LazyProcess& process, const UserLists& lists) const {
    if (lists.processDenied(process)) {
        return {true, ThreatType::Process};
    }
    return {false, ThreatType::None};
}

std::pair<bool, ThreatType> BlockedCheckService::checkAddressList(const std::string& ip, bool listForm,
                                                                  const UserLists* lists) const {
    if (!listForm) {
        // An entry of type None in the tables counts as no hit, so it does not block.
        const ThreatType type = lookupAddress(ip);
        return {type != ThreatType::None, type};
    }
    if (lists == nullptr) {
        return {false, ThreatType::None};
    }
    switch (lists->denyListHoldsAddress(ip)) {
    case AddressListMatch::address:
        return {true, ThreatType::DenyList};
    // A match through a network is logged, as the list then does not show the address itself; the
    // result is the same as for an exact match.
    case AddressListMatch::network:
        if (addresstext::dottedIPv4(ip)) {
            oslog::defaultLog().notice("Agent: IPv4 Deny match => %{public}@", ip);
        } else {
            oslog::defaultLog().notice("Agent: IPv6 Deny match => %{public}@", ip);
        }
        return {true, ThreatType::DenyList};
    case AddressListMatch::none:
        break;
    }
    return {false, ThreatType::None};
}

bool BlockedCheckService::isDDSAddress(std::string_view ip) const {
    if (!addresstext::dottedIPv4(ip)) {
        return false;
    }
    return IPHelper::isIPv4InSubnet(ip, m_dds.DDSClassC, 24) || ip == m_dds.DDSip1 || ip == m_dds.DDSip2;
}

// One listed letter anywhere in the host is enough. Pure ASCII text cannot hold one and is not
// decoded.
bool BlockedCheckService::isHomograph(std::string_view host) {
    if (host.empty() || hosttext::isAscii(host)) {
        return false;
    }
    for (std::size_t i = 0; i < host.size();) {
        switch (nextScalar(host, i)) {
        case 0x0430:
        case 0x0435:
        case 0x043E:
        case 0x0440:
        case 0x0455:
        case 0x03F2:
        case 0x04CF:
        case 0x0501:
        case 0x051B:
        case 0x051D:
            return true;
        default:
            break;
        }
    }
    return false;
}

// Two records are made: the AllowedClass one goes into the cache under the address and the flow's
// name, and the caller gets a separate one of type None, so that a result has a record even when
// nothing is blocked.
BlockCheckResult BlockedCheckService::allowedRecord(const std::string& ip, std::int64_t port,
                                                    const std::optional<std::string>& domain) const {
    const double now = m_clock();
    auto record = std::make_shared<AllowedClass>();
    record->ipAddress = ip;
    record->timeStamp = now;
    // 2440587.5 is the Julian date of 1970-01-01 00:00 UTC, and a day has 86400 seconds: a clock
    // value of 129600 is 1.5 days and gives 2440589.0.
    record->julian = now / 86400.0 + 2440587.5;
    record->port = port;
    m_allowedCache.insert(ip, std::move(record), domain);
    return BlockCheckResult{false, false, makeRecord(ThreatType::None, ip), std::nullopt};
}

BlockCheckResult BlockedCheckService::geography(const std::string& ip, std::int64_t port,
                                                const std::optional<std::string>& domain) const {
    GeoLookupResult answer = m_geo.lookup(ip);
    if (answer.blocked) {
        std::shared_ptr<BlockedClass> record = answer.blockedClass;
        if (!record) {
            // The lookup may report a block without a record; one is made here, as a blocked
            // result must carry its type and address.
            record = makeRecord(ThreatType::Geofence, ip);
        } else if (record->ipAddress != ip) {
            // The block is cached under the record's address: it must be the flow's, in the same form.
            record = std::make_shared<BlockedClass>(*record);
            // The address is set on a copy, so the record that the lookup handed out stays as it
            // was.
            record->ipAddress = ip;
        }
        return BlockCheckResult{true, false, std::move(record), std::move(answer.geo)};
    }
    if (!answer.pending) {
        return allowedRecord(ip, port, domain);
    }
    // Not known yet: not remembered as harmless, so that the next flow is judged again.
    BlockCheckResult unknown{false, false, makeRecord(ThreatType::None, ip), std::nullopt};
    // Pending alone does not mean that an answer is coming: only when a lookup is under way is the
    // caller told that the location is awaited.
    unknown.awaitingLocation = answer.resolving;
    return unknown;
}

} // namespace tw
