#pragma once

// The address tables behind BlockAllowBase.
//
// OctetTable: IPv4 networks grouped by first octet, in the order they were added. A network wider than /8
// is filed under every first octet it reaches (10.0.0.0/7 under 10 and 11, 0.0.0.0/0 under all 256), each
// time cut to that octet's addresses, so that a flow address is matched against the networks under its own
// first octet only and still meets every network that holds it; the earliest-added of them decides. Each
// group keeps its networks as ranges plus a sorted list of elementary segments, each labelled with the
// earliest network covering it, so that a lookup is one binary search instead of a walk.
//
// IPv6Table: IPv6 entries, each a single address or a network, keyed by the entry text as written. A flow
// address is masked to each prefix length present and probed, so a lookup costs one probe per distinct
// length rather than a walk over every entry.

#include "com_tarnwick_macos_agent_filter/filter/AddressText.h"
#include "shared/ThreatType.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tw {

class OctetTable {
public:
    /// Appends a network (`prefix` 0-32; the address's host bits do not matter) under every first octet it
    /// reaches. With `reindex` false the groups' indexes are left to reindex(); otherwise a group's is
    /// rebuilt when enough unindexed networks have gathered in it.
    void append(std::uint32_t net, int prefix, ThreatType type, bool reindex = true);

    /// Brings the index of every group up to date.
    void reindex();

    /// The type of the earliest-added network that covers the address.
    std::optional<ThreatType> find(std::uint32_t address) const;

    /// Networks appended.
    std::size_t size() const { return m_networks; }
    std::size_t memoryBytes() const;

private:
    /// A network's addresses under one first octet.
    struct Range {
        std::uint32_t low;
        std::uint32_t high;
        ThreatType type;
    };
    struct Group {
        std::vector<Range> ranges;          // in order of addition
        std::vector<std::uint32_t> starts;  // segment starts, ascending; starts[0] is the octet's first address
        std::vector<std::uint32_t> winners; // per segment: earliest covering range, or kNone
        std::size_t indexed = 0;            // ranges[0, indexed) are in the index
    };
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    static void reindex(Group& group, std::uint32_t octet);

    std::array<Group, 256> m_groups;
    std::size_t m_networks = 0;
};

class IPv6Table {
public:
    /// Stores an entry under its text: `address` and `prefix` (0-128; -1 for a prefix that never matches)
    /// for a network, or the address with `exact` for a single address. A text added again keeps its place
    /// and takes the new type.
    void insert(std::string_view key, const addresstext::IPv6Bytes& address, int prefix, ThreatType type);

    /// The type of the earliest-added entry that holds the address.
    std::optional<ThreatType> find(const addresstext::IPv6Bytes& address) const;

    std::size_t size() const { return m_records.size(); }
    std::size_t memoryBytes() const;

private:
    struct Record {
        ThreatType type;
    };
    struct Key {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        bool operator==(const Key&) const = default;
    };
    /// One network: its masked address and prefix length, and the earliest record for it.
    struct Slot {
        Key key;
        std::int32_t prefix = -1; // -1: empty
        std::uint32_t record = 0;
    };

    static Key masked(const addresstext::IPv6Bytes& address, int prefix);
    static std::uint64_t hash(const Key& key, int prefix);
    void grow();

    std::vector<Record> m_records;
    std::unordered_map<std::string, std::uint32_t> m_byKey;
    std::vector<int> m_lengths; // the prefix lengths present, ascending
    std::vector<Slot> m_slots = std::vector<Slot>(16);
    std::size_t m_networks = 0;
};

} // namespace tw
