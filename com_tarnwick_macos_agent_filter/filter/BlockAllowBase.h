#pragma once

// The IP addresses and networks that a rules file lists, with their threat types, in three tables built
// for the lookup of one flow address, each behind its own lock:
//   - subnet4Dict: IPv4 networks by their network address text ("203.0.113.0"), probed with the flow
//     address text;
//   - octetDict: the same networks grouped by the first octets they reach, searched for one that covers
//     the address (the earliest-added covering network decides);
//   - subnet6Dict: IPv6 addresses and networks.
// The base of BlockedCheckService (the blocks file, with types) and AllowedCheckService (the allow file).

#include "com_tarnwick_macos_agent_filter/filter/AddressTables.h"
#include "com_tarnwick_macos_agent_filter/filter/HostTable.h"
#include "com_tarnwick_macos_agent_filter/filter/TableStore.h"
#include "shared/ThreatType.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw {

class BlockAllowBase {
public:
    struct Footprint {
        std::size_t subnet4Entries = 0;
        std::size_t subnet4Bytes = 0;
        std::size_t octetEntries = 0;
        std::size_t octetBytes = 0;
        std::size_t subnet6Entries = 0;
        std::size_t subnet6Bytes = 0;
    };

    BlockAllowBase() = default;
    BlockAllowBase(const BlockAllowBase&) = delete;
    BlockAllowBase& operator=(const BlockAllowBase&) = delete;
    virtual ~BlockAllowBase() = default;

    /// Adds one entry: an IPv4 network ("a.b.c.d/n", n 0-32), an IPv6 network ("2001:db8::/32") or a
    /// single IPv6 address. Anything else is dropped; so is a single IPv4 address without a prefix (write
    /// it with /32). For a few entries; a whole rules file goes through addIPEntries.
    void addIPEntry(std::string_view entry, ThreatType type);

    /// Adds a whole list of entries: the tables are rebuilt off to the side with the entries added (nothing
    /// is removed; an entry added again takes the new type) and swapped in.
    void addIPEntries(const std::vector<std::pair<std::string, ThreatType>>& entries);

    /// The type of the entry that holds the address (the blocked form: a network's type is returned even
    /// when it is None). None when no entry holds it.
    ThreatType lookupAddress(std::string_view ip) const;

    /// Whether any entry holds the address (the allowed form).
    bool containsAddress(std::string_view ip) const;

    Footprint footprint() const;

private:
    enum class Form { blocked, allowed };
    /// Some(type) when an entry holds the address.
    std::optional<ThreatType> find(std::string_view ip, Form form) const;

    TableStore<OctetTable> m_octetDict;
    TableStore<HostTable> m_subnet4Dict;
    TableStore<IPv6Table> m_subnet6Dict;
};

} // namespace tw
