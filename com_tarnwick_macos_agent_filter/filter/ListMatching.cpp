#include "com_tarnwick_macos_agent_filter/filter/ListMatching.h"

#include "com_tarnwick_macos_agent_filter/filter/AddressText.h"
#include "com_tarnwick_macos_agent_filter/filter/HostText.h"

namespace tw {

bool listContains(const std::vector<std::string>& list, std::string_view text) {
    for (const std::string& entry : list) {
        if (hosttext::equalText(entry, text)) {
            return true;
        }
    }
    return false;
}

const std::string* entryContainedIn(std::string_view name, const std::vector<std::string>& list) {
    if (name.empty()) {
        return nullptr;
    }
    for (const std::string& entry : list) {
        if (!entry.empty() && hosttext::containsText(name, entry)) {
            return &entry;
        }
    }
    return nullptr;
}

AddressListMatch matchAddressList(std::string_view ip, const std::vector<std::string>* list) {
    if (list == nullptr || list->empty()) {
        return AddressListMatch::none;
    }
    if (listContains(*list, ip)) {
        return AddressListMatch::address;
    }
    if (!addresstext::dottedIPv4(ip)) {
        return AddressListMatch::none;
    }
    // The first three parts, each followed by a dot: everything up to and including the third dot.
    std::size_t dot = 0;
    for (int i = 0; i < 3; ++i) {
        dot = ip.find('.', i == 0 ? 0 : dot + 1);
    }
    if (listContains(*list, ip.substr(0, dot + 1))) {
        return AddressListMatch::network24;
    }
    return AddressListMatch::none;
}

} // namespace tw
