#pragma once

// Tests of a flow against the user's lists (allow and deny lists of the defaults snapshot). The lists are
// short, so they are walked in order.

#include <string>
#include <string_view>
#include <vector>

namespace tw {

/// Whether an entry of the list is the same text as `text`.
bool listContains(const std::vector<std::string>& list, std::string_view text);

/// The first non-empty entry of the list that occurs in the name (case-sensitive), or nullptr. An empty
/// entry would occur in every name, so it is passed over. The process allow and deny lists use it.
const std::string* entryContainedIn(std::string_view name, const std::vector<std::string>& list);

/// How an address list holds an address: by an entry equal to it, or by a network: an entry "a.b.c.d/n" or
/// "x:y::/n" whose first n bits the address shares, or (for a dotted IPv4 address) an entry equal to its
/// first three octets each followed by a dot ("10.1.2." holds 10.1.2.77).
enum class AddressListMatch { none, address, network };
AddressListMatch matchAddressList(std::string_view ip, const std::vector<std::string>* list);

} // namespace tw
