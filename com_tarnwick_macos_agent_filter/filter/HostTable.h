#pragma once

// A flat table from host text to threat type, built for millions of entries: the texts sit one after the
// other in a single byte arena, and an open-addressing index holds, per slot, the 32-bit arena offset of
// an entry and 32 bits of its hash. One entry costs its text plus two bytes, plus about ten bytes of index.
//
// Keys are compared byte for byte; callers pass comparison keys (hosttext::comparisonKey) so that
// canonically equivalent texts meet.

#include "shared/ThreatType.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tw {

class HostTable {
public:
    /// Longest text the table stores; longer texts are refused by insert.
    static constexpr std::size_t kMaxTextLength = 65535;

    HostTable() = default;

    /// Makes room for `entries` entries with about `textBytes` bytes of text in all, so that a bulk load
    /// grows nothing on the way.
    void reserve(std::size_t entries, std::size_t textBytes);

    /// Stores the type under the text, replacing an earlier type. False when the text is too long or the
    /// arena is full (4 GiB).
    bool insert(std::string_view text, ThreatType type);

    /// The type stored under the text.
    std::optional<ThreatType> find(std::string_view text) const;

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    /// Bytes held by the arena and the index (capacity, not only what is in use).
    std::size_t memoryBytes() const;

    /// Drops spare arena capacity and index slots after a bulk load.
    void shrinkToFit();

    /// Calls f(text, type) for every entry, in arena order (the order of first insertion).
    template <typename F> void forEach(F&& f) const {
        std::size_t off = 1;
        while (off < m_arena.size()) {
            const Entry e = entryAt(static_cast<std::uint32_t>(off));
            f(e.text, e.type);
            off = e.end;
        }
    }

private:
    struct Slot {
        std::uint32_t offset = 0; // 0: empty (the arena starts with one unused byte)
        std::uint32_t tag = 0;    // high half of the hash
    };
    struct Entry {
        std::string_view text;
        ThreatType type;
        std::size_t typeOffset;
        std::size_t end;
    };

    Entry entryAt(std::uint32_t offset) const;
    std::size_t slotFor(std::uint64_t hash) const {
        return static_cast<std::size_t>(
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(hash)) * m_slots.size()) >> 32);
    }
    void rehash(std::size_t slotCount);
    /// Index of the slot holding the text, or of the empty slot where it belongs.
    std::size_t probe(std::string_view text, std::uint64_t hash, bool& found) const;

    std::vector<char> m_arena;
    std::vector<Slot> m_slots;
    std::size_t m_size = 0;
};

} // namespace tw
