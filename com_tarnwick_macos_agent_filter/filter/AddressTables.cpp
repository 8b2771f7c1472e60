/*
 * Maps IPv4 and IPv6 networks to threat types and looks up single addresses, the earliest-added
 * matching entry deciding in both tables whatever its prefix length. The IPv4 side splits ranges
 * by first octet; each group keeps a sorted index over its older ranges and an unindexed tail of
 * newer ones, and a lookup reads the index, then the tail, so it is correct whether or not a
 * reindex has run. The IPv6 side keeps one open-addressing hash table keyed by masked address and
 * prefix length, probed once per distinct length in use.
 */
#include "com_tarnwick_macos_agent_filter/filter/AddressTables.h"

#include <algorithm>
#include <numeric>

namespace tw {

void OctetTable::append(std::uint32_t net, int prefix, ThreatType type, bool reindex) {
    const addresstext::IPv4Range range = addresstext::ipv4Range(net, prefix);
    ++m_networks;
    for (std::uint32_t octet = range.low >> 24; octet <= range.high >> 24; ++octet) {
        const std::uint32_t first = octet << 24;
        const std::uint32_t last = first | 0x00FFFFFFu;
        Group& group = m_groups[octet];
        group.ranges.push_back(Range{std::max(range.low, first), std::min(range.high, last), type});
        if (reindex) {
            const std::size_t tail = group.ranges.size() - group.indexed;
            // Rebuilding only once the tail passes both limits keeps bulk adding cheap: a new
            // group is indexed at its 17th range, one with 800 indexed ranges when the tail
            // reaches 101.
            if (tail > 16 && tail > group.indexed / 8) {
                OctetTable::reindex(group, octet);
            }
        }
    }
}

// Indexes the tails left by append; groups with nothing new are skipped.
void OctetTable::reindex() {
    for (std::uint32_t octet = 0; octet < 256; ++octet) {
        if (m_groups[octet].indexed != m_groups[octet].ranges.size()) {
            reindex(m_groups[octet], octet);
        }
    }
}

void OctetTable::reindex(Group& group, std::uint32_t octet) {
    const std::uint64_t first = static_cast<std::uint64_t>(octet) << 24;
    const std::uint64_t end = first + 0x01000000u;
    std::vector<std::uint64_t> points;
    points.reserve(group.ranges.size() * 2 + 1);
    points.push_back(first);
    for (const Range& r : group.ranges) {
        points.push_back(r.low);
        if (static_cast<std::uint64_t>(r.high) + 1 < end) {
            points.push_back(static_cast<std::uint64_t>(r.high) + 1);
        }
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());

    const std::size_t segments = points.size();
    group.starts.assign(points.begin(), points.end());
    group.winners.assign(segments, kNone);

    // Paint each segment with the earliest range covering it: ranges in order of addition, skipping
    // segments already painted through a "next unpainted segment" forest.
    std::vector<std::uint32_t> next(segments + 1);
    std::iota(next.begin(), next.end(), 0u);
    auto findNext = [&](std::uint32_t s) {
        std::uint32_t root = s;
        while (next[root] != root) {
            root = next[root];
        }
        // Points every visited entry straight at the root, so later searches skip long painted
        // runs quickly.
        while (next[s] != root) {
            const std::uint32_t up = next[s];
            next[s] = root;
            s = up;
        }
        return root;
    };
    for (std::size_t idx = 0; idx < group.ranges.size(); ++idx) {
        const Range& r = group.ranges[idx];
        // r.low is itself a start, so a is exactly its segment; b is the first segment beginning
        // after r.high.
        const auto a = static_cast<std::uint32_t>(std::lower_bound(group.starts.begin(), group.starts.end(), r.low) -
                                                  group.starts.begin());
        const auto b = static_cast<std::uint32_t>(std::upper_bound(group.starts.begin(), group.starts.end(), r.high) -
                                                  group.starts.begin());
        for (std::uint32_t s = findNext(a); s < b; s = findNext(s)) {
            group.winners[s] = static_cast<std::uint32_t>(idx);
            next[s] = s + 1;
        }
    }
    group.indexed = group.ranges.size();
}

// Indexed ranges were all added before the tail, so an index hit outranks any tail match.
std::optional<ThreatType> OctetTable::find(std::uint32_t address) const {
    const Group& group = m_groups[address >> 24];
    if (!group.starts.empty()) {
        const auto it = std::upper_bound(group.starts.begin(), group.starts.end(), address);
        // The octet's first address is always a start, so upper_bound is never begin() and the
        // subtraction cannot underflow.
        const std::uint32_t winner = group.winners[static_cast<std::size_t>(it - group.starts.begin()) - 1];
        if (winner != kNone) {
            return group.ranges[winner].type;
        }
    }
    for (std::size_t idx = group.indexed; idx < group.ranges.size(); ++idx) {
        const Range& r = group.ranges[idx];
        if (r.low <= address && address <= r.high) {
            return r.type;
        }
    }
    return std::nullopt;
}

std::size_t OctetTable::memoryBytes() const {
    std::size_t bytes = sizeof(m_groups);
    for (const Group& g : m_groups) {
        bytes += g.ranges.capacity() * sizeof(Range) + g.starts.capacity() * 4 + g.winners.capacity() * 4;
    }
    return bytes;
}

// Clears the bits beyond the prefix. 0, 64 and 128 have their own branches because shifting a
// 64-bit value by 64 is undefined; a /48 shifts by 16 and clears the low 16 bits of the high half.
IPv6Table::Key IPv6Table::masked(const addresstext::IPv6Bytes& address, int prefix) {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    for (int i = 0; i < 8; ++i) {
        high = (high << 8) | address[i];
        low = (low << 8) | address[8 + i];
    }
    if (prefix <= 0) {
        return Key{0, 0};
    }
    if (prefix < 64) {
        return Key{high & (~std::uint64_t{0} << (64 - prefix)), 0};
    }
    if (prefix == 64) {
        return Key{high, 0};
    }
    if (prefix < 128) {
        return Key{high, low & (~std::uint64_t{0} << (128 - prefix))};
    }
    return Key{high, low};
}

void IPv6Table::insert(std::string_view key, const addresstext::IPv6Bytes& address, int prefix, ThreatType type) {
    const auto known = m_byKey.find(std::string(key));
    if (known != m_byKey.end()) {
        // The same text always gives the same address and prefix: only the type changes.
        m_records[known->second].type = type;
        return;
    }
    // The id is the order of addition, which find uses as priority; a repeated key keeps its old
    // id.
    const auto id = static_cast<std::uint32_t>(m_records.size());
    m_records.push_back(Record{type});
    m_byKey.emplace(std::string(key), id);
    // The key stays recorded, but without a slot no lookup can match it.
    if (prefix < 0 || prefix > 128) {
        return;
    }
    const auto at = std::lower_bound(m_lengths.begin(), m_lengths.end(), prefix);
    if (at == m_lengths.end() || *at != prefix) {
        m_lengths.insert(at, prefix);
    }
    // At most half the slots are filled, so every probe loop meets an empty one and ends.
    if ((m_networks + 1) * 2 > m_slots.size()) {
        grow();
    }
    const Key network = masked(address, prefix);
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = hash(network, prefix) & mask;; i = (i + 1) & mask) {
        Slot& s = m_slots[i];
        if (s.prefix == -1) {
            s = Slot{network, prefix, id};
            ++m_networks;
            return;
        }
        if (s.prefix == prefix && s.key == network) {
            return; // the earlier entry for the same network keeps deciding
        }
    }
}

std::uint64_t IPv6Table::hash(const Key& key, int prefix) {
    std::uint64_t h = (key.high ^ static_cast<std::uint64_t>(prefix) * 0x632BE59BD9B4E019ULL) * 0x9E3779B97F4A7C15ULL;
    h ^= key.low + (h >> 29);
    h *= 0xD6E8FEB86659FD93ULL;
    return h ^ (h >> 32);
}

// Doubling keeps the size a power of two, as the index mask requires. Entries are rehashed because
// their positions depend on the size; they are already distinct, so no equality check is needed.
void IPv6Table::grow() {
    std::vector<Slot> old(m_slots.size() * 2);
    old.swap(m_slots);
    const std::size_t mask = m_slots.size() - 1;
    for (const Slot& s : old) {
        if (s.prefix == -1) {
            continue;
        }
        std::size_t i = hash(s.key, s.prefix) & mask;
        while (m_slots[i].prefix != -1) {
            i = (i + 1) & mask;
        }
        m_slots[i] = s;
    }
}

// The smallest record id wins, not the longest prefix: if 2001:db8::/32 is record 0 and
// 2001:db8:1::/48 record 1, an address in both gets record 0's type.
std::optional<ThreatType> IPv6Table::find(const addresstext::IPv6Bytes& address) const {
    std::uint32_t best = 0xFFFFFFFFu;
    const std::size_t mask = m_slots.size() - 1;
    for (const int prefix : m_lengths) {
        const Key key = masked(address, prefix);
        for (std::size_t i = hash(key, prefix) & mask;; i = (i + 1) & mask) {
            const Slot& s = m_slots[i];
            // An empty slot ends the probe chain: entries are never removed, so the network cannot
            // lie beyond it.
            if (s.prefix == -1) {
                break;
            }
            if (s.prefix == prefix && s.key == key) {
                best = std::min(best, s.record);
                break;
            }
        }
    }
    if (best == 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return m_records[best].type;
}

// An estimate: it assumes two pointers of overhead per map node and separate heap storage for keys
// over 15 characters.
std::size_t IPv6Table::memoryBytes() const {
    std::size_t bytes =
        m_records.capacity() * sizeof(Record) + m_lengths.capacity() * sizeof(int) + m_slots.capacity() * sizeof(Slot);
    for (const auto& [key, id] : m_byKey) {
        bytes +=
            sizeof(std::string) + sizeof(std::uint32_t) + 2 * sizeof(void*) + (key.size() > 15 ? key.size() + 1 : 0);
    }
    bytes += m_byKey.bucket_count() * sizeof(void*);
    return bytes;
}

} // namespace tw
