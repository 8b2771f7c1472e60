#include "com_tarnwick_macos_agent_filter/filter/AllowedCheckService.h"

#include "com_tarnwick_macos_agent_filter/filter/FilterRulesCheckService.h"
#include "com_tarnwick_macos_agent_filter/filter/ListMatching.h"

namespace tw {

AllowedCheckService::AllowedCheckService(AllowedCacheService& allowedCache, AgentSettingsSource settings)
    : m_allowedCache(allowedCache), m_settings(std::move(settings)) {}

bool AllowedCheckService::check(const std::string& ip, const std::optional<std::string>& domain,
                                std::string_view processName) const {
    return check(ip, domain, processName, *currentSettings(m_settings));
}

bool AllowedCheckService::check(const std::string& ip, const std::optional<std::string>& domain,
                                std::string_view processName, const AgentDefaultsSnapshot& settings) const {
    if (checkAddressList(ip, false, nullptr)) {
        return true;
    }
    if (checkAddressList(ip, true, &settings.domainWhiteList)) {
        return true;
    }
    if (domain && (listContains(settings.domainWhiteList, *domain) ||
                   hostMatchesDomainList(*domain, settings.wildcardDomainWhiteList))) {
        return true;
    }
    if (m_allowedCache.contains(ip)) {
        // The cache says the address is harmless, not that a denied program may reach it.
        return entryContainedIn(processName, settings.processBlackList) == nullptr;
    }
    return false;
}

bool AllowedCheckService::checkAddressList(const std::string& ip, bool listForm,
                                           const std::vector<std::string>* list) const {
    if (!listForm) {
        return containsAddress(ip);
    }
    return matchAddressList(ip, list) != AddressListMatch::none;
}

} // namespace tw
