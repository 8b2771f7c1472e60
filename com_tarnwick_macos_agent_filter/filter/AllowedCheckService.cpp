/*
 * Decides whether a flow can skip the block check, trying the address check, the user's allow list
 * by address, by name and by wildcard, and last the allowed cache; the first hit settles it. Only
 * a cache hit is weighed against the denied programs, so an allow list match wins over them.
 */
#include "com_tarnwick_macos_agent_filter/filter/AllowedCheckService.h"

#include "com_tarnwick_macos_agent_filter/filter/FilterRulesCheckService.h"
#include "com_tarnwick_macos_agent_filter/filter/ListMatching.h"

namespace tw {

AllowedCheckService::AllowedCheckService(AllowedCacheService& allowedCache, const UserListsSource& lists)
    : m_allowedCache(allowedCache), m_lists(lists) {}

bool AllowedCheckService::check(const std::string& ip, const std::optional<std::string>& domain,
                                LazyProcess& process) const {
    // The lists are fetched once here, so that every step of one decision reads the same
    // UserLists.
    return check(ip, domain, process, *m_lists.current());
}

bool AllowedCheckService::check(const std::string& ip, const std::optional<std::string>& domain, LazyProcess& process,
                                const UserLists& lists) const {
    if (checkAddressList(ip, false, nullptr)) {
        return true;
    }
    if (lists.allowListHoldsAddress(ip) != AddressListMatch::none) {
        return true;
    }
    if (domain && (lists.allowListHolds(*domain) || lists.allowWildcardMatches(*domain))) {
        return true;
    }
    // The lookup removes a record made for another name, so this const check can still change the
    // cache.
    if (m_allowedCache.lookup(ip, domain)) {
        // The cache says the address is harmless, not that a denied program may reach it.
        return !lists.processDenied(process);
    }
    return false;
}

bool AllowedCheckService::checkAddressList(const std::string& ip, bool listForm,
                                           const std::vector<std::string>* list) const {
    // The list is not read in this form, which is why check can pass null for it.
    if (!listForm) {
        return containsAddress(ip);
    }
    return matchAddressList(ip, list) != AddressListMatch::none;
}

} // namespace tw
