#pragma once

// The wildcard host patterns of the filters rules file, with an index that keeps a lookup from testing
// every pattern: each pattern is filed under one four-byte piece of its literal text (a run without "*"
// or "?", which any text it matches must contain), and a host only tests the patterns filed under the
// pieces it contains, plus the few patterns that have no such piece. The answer is the type of the
// earliest-added pattern that matches.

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

    /// The type of the earliest-added pattern that matches the host.
    std::optional<ThreatType> match(std::string_view host) const;

    std::size_t size() const { return m_patterns.size(); }
    std::size_t memoryBytes() const;

private:
    struct Pattern {
        std::string text;
        ThreatType type;
    };
    struct GramSlot {
        std::uint32_t gram = 0;
        std::uint32_t bucket = 0; // 0: empty, else bucket index + 1
    };

    std::uint32_t bucketOf(std::uint32_t gram) const;
    std::uint32_t addBucket(std::uint32_t gram);
    void file(std::uint32_t id);

    std::vector<Pattern> m_patterns;
    std::unordered_map<std::string, std::uint32_t> m_byText;
    std::vector<GramSlot> m_gramSlots;
    std::vector<std::vector<std::uint32_t>> m_buckets;
    std::size_t m_gramCount = 0;
    std::vector<std::uint32_t> m_unfiled;
    // One bit per hashed gram, so that most pieces of a host are passed over without a probe.
    std::vector<std::uint64_t> m_gramBits = std::vector<std::uint64_t>(1024);
};

} // namespace tw
