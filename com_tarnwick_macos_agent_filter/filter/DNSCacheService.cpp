/*
 * Maps IP addresses to host names in a bounded table that forgets the least recently used address
 * first. Address text is parsed into a binary key, and the key's hash picks a bucket whose chain
 * runs through a vector of nodes. The same nodes also form a doubly linked list ordered by use.
 * Both structures link by vector index, not pointer, so the vector may reallocate freely. Methods
 * ending in Locked expect the caller to hold the mutex; parsing, logging and building name lists
 * happen before it is taken.
 */
#include "com_tarnwick_macos_agent_filter/filter/DNSCacheService.h"

#include "com_tarnwick_macos_agent_filter/filter/AddressText.h"
#include "platform/oslog/OSLog.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <unordered_set>

namespace tw {

namespace {

// Requires a non-empty list, since the first name is read unconditionally; storeNames rejects
// empty lists before calling. The level check comes first so that no JSON is built when debug
// logging is off.
void logStore(const std::vector<std::string>& names, const std::vector<std::string>& addresses) {
    if (!oslog::defaultLog().enabled(oslog::Level::debug)) {
        return;
    }
    nlohmann::ordered_json j;
    j["Hostname"] = names.front();
    j["ipAddresses"] = addresses;
    j["timestamp"] = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (names.size() > 1) {
        j["aliases"] = std::vector<std::string>(names.begin() + 1, names.end());
    }
    // Names come off the wire: text that is not UTF-8 is replaced rather than failing the line.
    const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    oslog::defaultLog().debug("Agent: => Storing DNS Cache Object: %{public}@", text);
}

constexpr std::size_t kFirstBuckets = 1024;

} // namespace

// The upper bound keeps every node index below kNil, which marks the end of a chain or list. The
// lower bound of one guarantees that a full cache has an oldest node to evict.
DNSCacheService::DNSCacheService(std::size_t capacity) : m_capacity(std::clamp<std::size_t>(capacity, 1, kNil - 1)) {}

DNSCacheService& DNSCacheService::shared() {
    static DNSCacheService instance;
    return instance;
}

std::optional<DNSCacheService::Key> DNSCacheService::keyOf(std::string_view address) {
    Key key;
    if (const auto v4 = addresstext::dottedIPv4(address)) {
        key.family = 4;
        key.bytes[0] = static_cast<std::uint8_t>(*v4 >> 24);
        key.bytes[1] = static_cast<std::uint8_t>(*v4 >> 16);
        key.bytes[2] = static_cast<std::uint8_t>(*v4 >> 8);
        key.bytes[3] = static_cast<std::uint8_t>(*v4);
        return key;
    }
    if (const auto v6 = addresstext::ipv6(address)) {
        key.family = 6;
        key.bytes = *v6;
        return key;
    }
    return std::nullopt;
}

std::string DNSCacheService::textOf(const Key& key) {
    if (key.family == 6) {
        return addresstext::expandedIPv6(key.bytes);
    }
    return std::to_string(key.bytes[0]) + "." + std::to_string(key.bytes[1]) + "." + std::to_string(key.bytes[2]) +
           "." + std::to_string(key.bytes[3]);
}

std::size_t DNSCacheService::hashOf(const Key& key) {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    for (int i = 0; i < 8; ++i) {
        high = high << 8 | key.bytes[i];
        low = low << 8 | key.bytes[8 + i];
    }
    std::uint64_t h = (high ^ key.family) * 0x9E3779B97F4A7C15ULL;
    h ^= low + (h >> 29);
    h *= 0xD6E8FEB86659FD93ULL;
    // Buckets are picked by the low bits alone, so the high half is folded into them.
    return static_cast<std::size_t>(h ^ (h >> 32));
}

std::uint32_t DNSCacheService::findLocked(const Key& key) const {
    // Before the first store and after clear there are no buckets, and the mask below would wrap
    // around and index an empty vector.
    if (m_buckets.empty()) {
        return kNil;
    }
    std::uint32_t at = m_buckets[hashOf(key) & (m_buckets.size() - 1)];
    while (at != kNil && !(m_nodes[at].key == key)) {
        at = m_nodes[at].chain;
    }
    return at;
}

// A missing neighbour means the node is at an end of the list, so m_oldest or m_newest is moved
// instead of a neighbour's link. The hash chain is untouched.
void DNSCacheService::unlinkAgeLocked(std::uint32_t node) const {
    Node& n = m_nodes[node];
    (n.older == kNil ? m_oldest : m_nodes[n.older].newer) = n.newer;
    (n.newer == kNil ? m_newest : m_nodes[n.newer].older) = n.older;
    n.older = n.newer = kNil;
}

void DNSCacheService::pushNewestLocked(std::uint32_t node) const {
    Node& n = m_nodes[node];
    n.older = m_newest;
    n.newer = kNil;
    (m_newest == kNil ? m_oldest : m_nodes[m_newest].newer) = node;
    m_newest = node;
}

void DNSCacheService::touchLocked(std::uint32_t node) const {
    if (node != m_newest) {
        unlinkAgeLocked(node);
        pushNewestLocked(node);
    }
}

void DNSCacheService::growBucketsLocked() {
    // Doubling from 1024 keeps the size a power of two, which masking with size - 1 depends on.
    std::vector<std::uint32_t> buckets(std::max(kFirstBuckets, m_buckets.size() * 2), kNil);
    const std::size_t mask = buckets.size() - 1;
    // Every chain link is overwritten, so old chains need no unpicking, but each node's key must
    // already be set.
    for (std::uint32_t i = 0; i < m_nodes.size(); ++i) {
        std::uint32_t& head = buckets[hashOf(m_nodes[i].key) & mask];
        m_nodes[i].chain = head;
        head = i;
    }
    m_buckets = std::move(buckets);
}

void DNSCacheService::fileLocked(const Key& key, const std::shared_ptr<const Names>& names) {
    if (const std::uint32_t known = findLocked(key); known != kNil) {
        // The new list replaces the old one outright; the two are not merged.
        m_nodes[known].names = names;
        touchLocked(known);
        return;
    }
    std::uint32_t node;
    // Slots are never released one by one, so below capacity the next free index is simply the
    // size.
    if (m_nodes.size() < m_capacity) {
        if (m_nodes.size() == m_nodes.capacity()) {
            // Doubling is capped at the capacity: with 100,000 addresses, 65,536 slots grow to
            // 100,000 rather than 131,072.
            m_nodes.reserve(std::min(m_capacity, std::max<std::size_t>(kFirstBuckets, m_nodes.size() * 2)));
        }
        node = static_cast<std::uint32_t>(m_nodes.size());
        m_nodes.emplace_back();
        if (m_nodes.size() > m_buckets.size()) {
            // The new node is chained by the rehash below; filling it in first keeps its key right.
            m_nodes[node].key = key;
            growBucketsLocked();
            m_nodes[node].names = names;
            // Returns early because the rehash has already chained this node; chaining it again
            // below could link it to itself and make a search loop forever.
            pushNewestLocked(node);
            return;
        }
    } else {
        // Full: the address used least recently makes room.
        node = m_oldest;
        unlinkAgeLocked(node);
        // The bucket comes from the evicted key, so this must run before the slot's key is
        // overwritten. Holding a pointer to the link lets the bucket head and a mid-chain link be
        // patched alike. The walk has no kNil check: it relies on every node being in its key's
        // bucket.
        std::uint32_t* link = &m_buckets[hashOf(m_nodes[node].key) & (m_buckets.size() - 1)];
        while (*link != node) {
            link = &m_nodes[*link].chain;
        }
        *link = m_nodes[node].chain;
    }
    Node& n = m_nodes[node];
    n.key = key;
    n.names = names;
    std::uint32_t& head = m_buckets[hashOf(key) & (m_buckets.size() - 1)];
    n.chain = head;
    head = node;
    pushNewestLocked(node);
}

void DNSCacheService::store(const std::string& hostname, const std::vector<std::string>& addresses) {
    logStore({hostname}, addresses);
    // One list is shared by all addresses of the answer, so three addresses cost three nodes but a
    // single copy of the name.
    const auto names = std::make_shared<const Names>(Names{hostname});
    std::lock_guard lock(m_mutex);
    for (const auto& address : addresses) {
        // Text that is not an address is skipped without stopping the rest.
        if (const auto key = keyOf(address)) {
            fileLocked(*key, names);
        }
    }
}

void DNSCacheService::storeNames(const std::string& address, std::vector<std::string> names) {
    // Filed lists must never be empty, because lookup takes the front name unchecked.
    if (names.empty()) {
        return;
    }
    const auto key = keyOf(address);
    if (!key) {
        return;
    }
    logStore(names, {address});
    const auto shared = std::make_shared<const Names>(std::move(names));
    std::lock_guard lock(m_mutex);
    fileLocked(*key, shared);
}

std::optional<std::string> DNSCacheService::lookup(const std::string& address) const {
    const auto key = keyOf(address);
    if (!key) {
        return std::nullopt;
    }
    std::lock_guard lock(m_mutex);
    const std::uint32_t node = findLocked(*key);
    if (node == kNil) {
        return std::nullopt;
    }
    touchLocked(node);
    // The string is copied into the result before the lock is released.
    return m_nodes[node].names->front();
}

std::vector<std::string> DNSCacheService::names(const std::string& address) const {
    const auto key = keyOf(address);
    if (!key) {
        return {};
    }
    std::shared_ptr<const Names> found;
    {
        std::lock_guard lock(m_mutex);
        const std::uint32_t node = findLocked(*key);
        if (node == kNil) {
            return {};
        }
        touchLocked(node);
        // Sharing ownership keeps the list alive even if another thread evicts or replaces the
        // entry after the lock is released.
        found = m_nodes[node].names;
    }
    // Copied outside the lock: the names of an answer never change once filed.
    return *found;
}

void DNSCacheService::clear() {
    std::vector<Node> nodes;
    std::vector<std::uint32_t> buckets;
    {
        std::lock_guard lock(m_mutex);
        // Swapping leaves both tables empty, so the next store allocates buckets afresh.
        nodes.swap(m_nodes);
        buckets.swap(m_buckets);
        m_oldest = m_newest = kNil;
    }
    // The names are freed here, outside the lock.
}

std::size_t DNSCacheService::count() const {
    std::lock_guard lock(m_mutex);
    return m_nodes.size();
}

std::vector<std::string> DNSCacheService::addresses() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    out.reserve(m_nodes.size());
    for (std::uint32_t at = m_oldest; at != kNil; at = m_nodes[at].newer) {
        out.push_back(textOf(m_nodes[at].key));
    }
    return out;
}

std::size_t DNSCacheService::memoryBytes() const {
    std::lock_guard lock(m_mutex);
    // Capacity is counted rather than size, so reserved but unused slots are included.
    std::size_t bytes = m_nodes.capacity() * sizeof(Node) + m_buckets.capacity() * sizeof(std::uint32_t);
    std::unordered_set<const Names*> seen;
    for (const Node& n : m_nodes) {
        // Lists shared by several addresses are counted once, by pointer.
        if (!n.names || !seen.insert(n.names.get()).second) {
            continue;
        }
        // The shared block (counts and the vector), the vector's strings, and the text of each long one.
        bytes += 16 + sizeof(Names) + n.names->capacity() * sizeof(std::string);
        for (const std::string& name : *n.names) {
            bytes += name.capacity() > 15 ? name.capacity() + 1 : 0;
        }
    }
    return bytes;
}

} // namespace tw
