#pragma once

// The name cache: which host names the DNS answers gave for an address. Each address is filed under the
// names of the newest answer that held it: the name the program asked for, then the aliases of the answer's
// chain that led to the address. The name a program asked for last is the one it is about to connect to,
// so a newer answer replaces what an older one said about the address (an address shared by a CDN and a
// tracker is judged by the name just asked for, not by whichever name came first).
//
// A busy desktop resolves thousands of names an hour, and a program may connect long after it resolved
// (a browser keeps its own answers): an address whose name was forgotten is judged without it, so a denied
// name would pass as a local address and a harmless one be refused as a bare public address. The cache
// therefore holds up to 100,000 addresses; storing one more drops the one used least recently (stored or
// looked up). Addresses are kept as their 4 or 16 bytes and the names of one answer once for all of its
// addresses, so that a full cache stays a few megabytes (bench/namecache measures it).
//
// Stores are synchronous, so an answer processed before a connection is decided is always seen by that
// decision.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

class DNSCacheService {
public:
    /// Addresses kept by default.
    static constexpr std::size_t maxCacheSize = 100'000;

    /// A cache of `capacity` addresses (at least one).
    explicit DNSCacheService(std::size_t capacity = maxCacheSize);
    DNSCacheService(const DNSCacheService&) = delete;
    DNSCacheService& operator=(const DNSCacheService&) = delete;

    /// The process's instance.
    static DNSCacheService& shared();

    /// Files every address under the one name.
    void store(const std::string& hostname, const std::vector<std::string>& addresses);
    /// Files the address under its names: the asked name first, then the aliases that led to it. Nothing
    /// happens for an empty list.
    void storeNames(const std::string& address, std::vector<std::string> names);

    /// The name asked for in the newest answer that held the address (dotted IPv4 or IPv6 text; other texts
    /// are never filed). A lookup counts as a use of the address.
    std::optional<std::string> lookup(const std::string& address) const;
    /// Every name the address is filed under, the asked name first; empty when it is not known. A use too.
    std::vector<std::string> names(const std::string& address) const;
    void clear();

    /// Addresses held.
    std::size_t count() const;
    std::size_t capacity() const { return m_capacity; }
    /// The addresses held, the one used least recently first (IPv4 dotted, IPv6 in the full form).
    std::vector<std::string> addresses() const;
    /// Bytes held by the cache's tables and the names they point to.
    std::size_t memoryBytes() const;

private:
    using Names = std::vector<std::string>;
    static constexpr std::uint32_t kNil = 0xFFFFFFFFu;

    /// An address as its bytes: IPv4 in the first four.
    struct Key {
        std::array<std::uint8_t, 16> bytes{};
        std::uint8_t family = 0; // 4 or 6
        bool operator==(const Key&) const = default;
    };
    struct Node {
        Key key;
        std::uint32_t chain = kNil; // next node in the same bucket
        std::uint32_t older = kNil;
        std::uint32_t newer = kNil;
        std::shared_ptr<const Names> names;
    };

    static std::optional<Key> keyOf(std::string_view address);
    static std::string textOf(const Key& key);
    static std::size_t hashOf(const Key& key);

    /// Under the lock: the node of the key, or kNil.
    std::uint32_t findLocked(const Key& key) const;
    /// Under the lock: makes the node the newest.
    void touchLocked(std::uint32_t node) const;
    void unlinkAgeLocked(std::uint32_t node) const;
    void pushNewestLocked(std::uint32_t node) const;
    /// Under the lock: files one address, making it the newest.
    void fileLocked(const Key& key, const std::shared_ptr<const Names>& names);
    void growBucketsLocked();

    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    // A lookup reorders the ages, so the nodes' links are written under the lock by readers too.
    mutable std::vector<Node> m_nodes;
    std::vector<std::uint32_t> m_buckets; // heads of the hash chains; a power of two of them
    mutable std::uint32_t m_oldest = kNil;
    mutable std::uint32_t m_newest = kNil;
};

} // namespace tw
