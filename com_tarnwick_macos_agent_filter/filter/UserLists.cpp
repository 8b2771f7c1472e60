/*
 * Turns one settings snapshot into lists that are quick to ask about a host, an address or a
 * process name. ASCII suffix and substring entries go into a byte trie whose edges share one hash
 * table; exact entries go into a keyed table, and those that parse as networks also into network
 * tables. Entries these cannot take stay in side lists for the general list functions. The
 * constructors do all the filling, the lookups only read, and the source hands out the same set
 * until the snapshot changes.
 */
#include "com_tarnwick_macos_agent_filter/filter/UserLists.h"

#include "com_tarnwick_macos_agent_filter/filter/AddressText.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterRulesCheckService.h"
#include "com_tarnwick_macos_agent_filter/filter/HostText.h"

#include <algorithm>

namespace tw {

// ---- Trie

std::uint32_t UserLists::Trie::child(std::uint32_t node, unsigned char c) const {
    // Parent node and byte together make the edge's key, plus 1 so that 0 can mark an empty slot:
    // the root's edge for "a" (97) has key 98.
    const std::uint64_t key = ((static_cast<std::uint64_t>(node) << 8) | c) + 1;
    // The mask reaches every slot only if the table size is a power of two; doubling in grow keeps
    // it one.
    const std::size_t mask = m_edges.size() - 1;
    for (std::size_t i = (key * 0x9E3779B97F4A7C15ULL >> 32) & mask;; i = (i + 1) & mask) {
        if (m_edges[i].key == key) {
            return m_edges[i].child;
        }
        // An insert takes the first free slot of its probe run, so an empty slot proves the edge
        // absent. Node 0 can mean "no child" because the root is nobody's child.
        if (m_edges[i].key == 0) {
            return 0;
        }
    }
}

// A slot depends on the mask, so each edge has to be placed again after doubling. Node numbers do
// not change, and m_terminal stays valid.
void UserLists::Trie::grow() {
    std::vector<Edge> old(m_edges.size() * 2);
    old.swap(m_edges);
    const std::size_t mask = m_edges.size() - 1;
    for (const Edge& e : old) {
        if (e.key == 0) {
            continue;
        }
        std::size_t i = (e.key * 0x9E3779B97F4A7C15ULL >> 32) & mask;
        while (m_edges[i].key != 0) {
            i = (i + 1) & mask;
        }
        m_edges[i] = e;
    }
}

std::uint32_t UserLists::Trie::addChild(std::uint32_t node, unsigned char c) {
    if (const std::uint32_t existing = child(node, c)) {
        return existing;
    }
    // Keeps the table at most half full, so probing always meets an empty slot and ends: with 64
    // slots, the 33rd edge doubles it. This must precede the slot search, as growing moves the
    // slots.
    if ((m_edgeCount + 1) * 2 > m_edges.size()) {
        grow();
    }
    const std::uint64_t key = ((static_cast<std::uint64_t>(node) << 8) | c) + 1;
    const std::size_t mask = m_edges.size() - 1;
    std::size_t i = (key * 0x9E3779B97F4A7C15ULL >> 32) & mask;
    while (m_edges[i].key != 0) {
        i = (i + 1) & mask;
    }
    // m_terminal holds one entry per node, so its size is the next node number. The root's entry
    // must exist before the first add, or a child would get number 0.
    const auto next = static_cast<std::uint32_t>(m_terminal.size());
    m_terminal.push_back(false);
    m_edges[i] = Edge{key, next};
    ++m_edgeCount;
    return next;
}

void UserLists::Trie::add(std::string_view bytes, bool reversed) {
    std::uint32_t node = 0;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        node = addChild(node, static_cast<unsigned char>(reversed ? bytes[bytes.size() - 1 - k] : bytes[k]));
    }
    m_terminal[node] = true;
}

// Tells whether some entry starts at `from`, or, going backwards, ends just before it. With
// ".ads.com" added reversed, "x.ads.com" walked back from 9 succeeds on the eighth byte. The
// root's own mark is not read, so an empty stretch gives false.
bool UserLists::Trie::walk(std::string_view text, std::size_t from, bool backwards) const {
    std::uint32_t node = 0;
    const std::size_t steps = backwards ? from : text.size() - from;
    for (std::size_t k = 0; k < steps; ++k) {
        const char c = backwards ? text[from - 1 - k] : text[from + k];
        node = child(node, static_cast<unsigned char>(c));
        if (node == 0) {
            return false;
        }
        if (m_terminal[node]) {
            return true;
        }
    }
    return false;
}

// ---- ExactList

UserLists::ExactList::ExactList(const std::vector<std::string>& list) : m_list(list) {
    m_keys.reserve(list.size(), 0);
    for (const std::string& entry : list) {
        std::string key = hosttext::hostKey(entry);
        if (!m_keys.insert(key, ThreatType::None)) {
            m_tooLong.push_back(std::move(key));
        }
        if (auto network = IPHelper::parseNetwork(entry)) {
            if (network->bytes.size() == 4) {
                const auto& b = network->bytes;
                m_ipv4Networks[network->prefix].insert(std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 |
                                                       std::uint32_t(b[2]) << 8 | b[3]);
                m_ipv4Lengths |= std::uint64_t(1) << network->prefix;
            } else {
                addresstext::IPv6Bytes bytes{};
                std::copy(network->bytes.begin(), network->bytes.end(), bytes.begin());
                m_ipv6Networks.insert(entry, bytes, network->prefix, ThreatType::None);
            }
        }
    }
}

bool UserLists::ExactList::ipv4NetworksHold(std::uint32_t address) const {
    for (int length = 0; length <= 32; ++length) {
        if ((m_ipv4Lengths >> length & 1) == 0) {
            continue;
        }
        const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t(0) << (32 - length);
        if (m_ipv4Networks[length].contains(address & mask)) {
            return true;
        }
    }
    return false;
}

bool UserLists::ExactList::ipv6NetworksHold(std::string_view ip) const {
    if (m_ipv6Networks.size() == 0) {
        return false;
    }
    const auto address = addresstext::ipv6(ip);
    return address && m_ipv6Networks.find(*address).has_value();
}

bool UserLists::ExactList::holds(std::string_view asked) const {
    const hosttext::FoldedHost folded(asked);
    const std::string_view text = folded.view();
    if (!m_tooLong.empty() && listContains(m_tooLong, text)) {
        return true;
    }
    if (m_keys.empty()) {
        return false;
    }
    // ASCII text is already in NFC, so only other text pays for normalising.
    if (hosttext::isAscii(text)) {
        return m_keys.find(text).has_value();
    }
    return m_keys.find(hosttext::nfc(text)).has_value();
}

AddressListMatch UserLists::ExactList::holdsAddress(std::string_view ip) const {
    if (m_keys.empty() && m_tooLong.empty()) {
        return AddressListMatch::none; // every network entry is a key too
    }
    // Asked before the networks, so an address listed both by itself and within a network reports
    // `address`.
    if (holds(ip)) {
        return AddressListMatch::address;
    }
    if (const auto value = addresstext::dottedIPv4(ip)) {
        // The /24 as "a.b.c." (the text up to its last dot), then the IPv4 network entries; a dotted text is
        // never an IPv6 address.
        if (holds(ip.substr(0, ip.rfind('.') + 1)) || ipv4NetworksHold(*value)) {
            return AddressListMatch::network;
        }
        return AddressListMatch::none;
    }
    return ipv6NetworksHold(ip) ? AddressListMatch::network : AddressListMatch::none;
}

// ---- SuffixList

UserLists::SuffixList::SuffixList(const std::vector<std::string>& list) : m_list(list) {
    for (const std::string& entry : list) {
        if (entry.empty()) {
            continue;
        }
        std::string folded = hosttext::foldAsciiCase(entry);
        if (hosttext::isAscii(folded)) {
            // Stored last byte first, so that one walk back from the host's end tests all these
            // suffixes together.
            m_reversed.add(folded, true);
        } else {
            m_unicode.push_back(std::move(folded));
        }
    }
}

bool UserLists::SuffixList::matches(std::string_view asked) const {
    if (asked.empty()) {
        return false;
    }
    const hosttext::FoldedHost folded(asked);
    const std::string_view host = folded.view();
    // A non-ASCII host is compared with the whole list, ASCII entries included, and skips the
    // trie.
    if (!hosttext::isAscii(host)) {
        return hostMatchesDomainList(host, m_list);
    }
    if (!m_reversed.empty() && m_reversed.walk(host, host.size(), true)) {
        return true;
    }
    return !m_unicode.empty() && hostMatchesDomainList(host, m_unicode);
}

// ---- SubstringList

UserLists::SubstringList::SubstringList(const std::vector<std::string>& list) : m_list(list) {
    for (const std::string& entry : list) {
        if (entry.empty()) {
            continue;
        }
        // Entries are added without case folding, and occursIn does not fold the name before its
        // trie walk either.
        if (hosttext::isAscii(entry)) {
            m_entries.add(entry, false);
        } else {
            m_unicode.push_back(entry);
        }
    }
}

bool UserLists::SubstringList::occursIn(std::string_view name) const {
    if (name.empty()) {
        return false;
    }
    if (!hosttext::isAscii(name)) {
        return entryContainedIn(name, m_list) != nullptr;
    }
    if (!m_entries.empty()) {
        // Each start gets its own walk: for the entry "curl", "mycurl2" fails from 0 and 1 and
        // matches from 2.
        for (std::size_t from = 0; from < name.size(); ++from) {
            if (m_entries.walk(name, from, false)) {
                return true;
            }
        }
    }
    return !m_unicode.empty() && entryContainedIn(name, m_unicode) != nullptr;
}

// ---- UserLists

UserLists::UserLists(std::shared_ptr<const AgentDefaultsSnapshot> settings)
    : m_settings(std::move(settings)), m_allow(m_settings->domainWhiteList), m_deny(m_settings->domainBlackList),
      m_allowSuffixes(m_settings->wildcardDomainWhiteList), m_denySuffixes(m_settings->wildcardDomainBlackList),
      m_processDeny(m_settings->processBlackList) {}

std::shared_ptr<const UserLists> UserListsSource::current() const {
    std::shared_ptr<const AgentDefaultsSnapshot> snapshot = currentSettings(m_settings);
    {
        std::lock_guard lock(m_mutex);
        // Snapshots are compared by address, not content, so a new snapshot with equal settings
        // also causes a rebuild.
        if (m_cache && m_cache->source() == snapshot.get()) {
            return m_cache;
        }
    }
    // Built outside the lock; two flows meeting a new snapshot at once may both build it, which is harmless.
    auto fresh = std::make_shared<const UserLists>(std::move(snapshot));
    // The last builder's lists stay cached. If they belong to an older snapshot, the next call
    // sees the mismatch and builds again. Callers share ownership, so replaced lists live until
    // their last user lets go.
    std::lock_guard lock(m_mutex);
    m_cache = fresh;
    return fresh;
}

} // namespace tw
