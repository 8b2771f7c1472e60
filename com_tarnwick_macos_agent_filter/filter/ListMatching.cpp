/*
 * Tests one text against the user's lists by walking them in order, with the text comparisons of
 * HostText. An address is tried first as an exact entry, then by its three-octet prefix and last
 * against entries that parse as networks, so an exact entry wins wherever it stands in the list.
 */
#include "com_tarnwick_macos_agent_filter/filter/ListMatching.h"

#include "com_tarnwick_macos_agent_filter/filter/AddressText.h"
#include "com_tarnwick_macos_agent_filter/filter/HostText.h"
#include "shared/IPHelper.h"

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
            // Points into the caller's list, so it holds only while that list is unchanged.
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
    const auto network = addresstext::network24Prefix(ip);
    if (network && listContains(*list, *network)) {
        return AddressListMatch::network;
    }
    // Entries that do not parse as a network are passed over.
    for (const std::string& entry : *list) {
        if (const auto n = IPHelper::parseNetwork(entry); n && IPHelper::networkContains(*n, ip)) {
            return AddressListMatch::network;
        }
    }
    return AddressListMatch::none;
}

} // namespace tw
