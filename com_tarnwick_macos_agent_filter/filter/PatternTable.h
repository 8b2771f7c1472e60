#pragma once

// The wildcard host patterns of the filters rules file, with an index that keeps a lookup from testing
// every pattern. A pattern's literal text (the runs without "*" or "?") tells what any text it matches
// must hold: its leading run begins the text, its trailing run ends it, and every run occurs in it. Each
// pattern is filed under one such key: its leading run, its trailing run (up to eight bytes of each, taken
// at the text's ends) or a four-byte piece of any run, whichever the fewest patterns hold (a key many
// patterns hold, such as ".com", is likely to be in many hosts too); only patterns with no literal text
// at all are tested for every host. A host looks up the keys it holds (its first and last one to eight
// bytes, each of its four-byte pieces) and tests only the patterns filed under them. The answer is the
// type of the earliest-added pattern that matches.

#include "shared/ThreatType.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tw {

class PatternTable {
public:
    /// Stores the type under the pattern, replacing an earlier type. An empty pattern is ignored: it
    /// matches nothing.
    void insert(std::string_view pattern, ThreatType type);

    /// Stores many patterns as insert does, in order; the keys are chosen knowing all of them, which files
    /// them better than one insert after another.
    void insertAll(const std::vector<std::pair<std::string, ThreatType>>& patterns);

    /// Every pattern with its type, in the order they were added.
    std::vector<std::pair<std::string, ThreatType>> entries() const;

    /// The type of the earliest-added pattern that matches the host.
    std::optional<ThreatType> match(std::string_view host) const;

    std::size_t size() const { return m_patterns.size(); }
    std::size_t memoryBytes() const;

private:
    struct Pattern {
        std::string text;
        ThreatType type = ThreatType::None;
        // For a plain-ASCII pattern: the literal text before its first wildcard and after its last one,
        // which every text it matches must begin and end with (a quick test before the full match).
        bool simple = false;
        std::string head;
        std::string tail;
    };
    enum class KeyKind : std::uint8_t { gram, head, tail };
    struct Key {
        std::uint64_t bytes = 0; // up to eight bytes, little-endian
        KeyKind kind = KeyKind::gram;
        std::uint8_t length = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const { return static_cast<std::size_t>(hashKey(k)); }
    };
    using KeyUse = std::unordered_map<Key, std::uint32_t, KeyHash>;
    struct Slot {
        Key key;
        std::uint32_t bucket = 0; // 0: empty, else bucket index + 1
    };

    static Key makeKey(KeyKind kind, std::string_view bytes);
    static std::uint64_t hashKey(const Key& key);
    std::uint32_t bucketOf(const Key& key) const;
    std::uint32_t addBucket(const Key& key);
    bool mayHold(const Key& key) const;
    /// The keys a pattern may be filed under; the first two are its leading and trailing runs, if any.
    static std::vector<Key> keysOf(std::string_view composed, std::size_t& anchors);
    /// Adds the pattern (not yet known) and returns its id.
    std::uint32_t add(std::string key, ThreatType type);
    void file(std::uint32_t id, const KeyUse* use);
    /// Tests the patterns of a bucket against the host, lowering `best` to the earliest match.
    void testBucket(std::uint32_t bucket, std::string_view host, bool simpleHost, std::uint32_t& best) const;

    std::vector<Pattern> m_patterns;
    std::unordered_map<std::string, std::uint32_t> m_byText;
    std::vector<Slot> m_slots = std::vector<Slot>(64);
    std::size_t m_keyCount = 0;
    std::vector<std::vector<std::uint32_t>> m_buckets; // pattern ids, ascending
    std::uint16_t m_headLengths = 0;                   // bit n-1: some head key of n bytes exists
    std::uint16_t m_tailLengths = 0;
    std::vector<std::uint32_t> m_unfiled;
    // One bit per hashed key, so that most keys of a host are passed over without a probe.
    std::vector<std::uint64_t> m_keyBits = std::vector<std::uint64_t>(1024);
};

} // namespace tw
