/*
 * Maps host texts to threat types through an index searched by linear probing over entries
 * appended to one byte arena. insert and find share probe; a new entry is appended and its offset
 * put in the slot found, while a known text only has its type byte overwritten. Entries are never
 * moved within the arena or removed, so rehash can rebuild the index from their offsets. There is
 * no locking: callers must keep insert, reserve and shrinkToFit apart from other access.
 */
#include "com_tarnwick_macos_agent_filter/filter/HostTable.h"

#include "com_tarnwick_macos_agent_filter/filter/HostText.h"

#include <cstring>
#include <limits>

namespace tw {

namespace {

// Entries are laid out as [length][type][text]; the length takes one byte below 255, else the byte 255
// and two more bytes.
constexpr unsigned char kLongLength = 255;

// The index is kept at most this full; a bulk load sizes it to exactly this fill.
constexpr double kMaxLoad = 0.8;

// 100 entries give 100 / 0.8 + 1 = 126 slots. The result always exceeds the entry count, so an
// empty slot remains to end a search.
std::size_t slotsFor(std::size_t entries) {
    return std::max<std::size_t>(16, static_cast<std::size_t>(static_cast<double>(entries) / kMaxLoad) + 1);
}

} // namespace

// `offset` must be the start of an entry. "a.com" at offset 1 has its length at 1, type at 2, text
// from 3 and end at 8. The view is valid only until the arena reallocates.
HostTable::Entry HostTable::entryAt(std::uint32_t offset) const {
    const auto* p = reinterpret_cast<const unsigned char*>(m_arena.data()) + offset;
    std::size_t len = p[0];
    std::size_t header = 1;
    if (len == kLongLength) {
        // Low byte first: a length of 300 is stored as 255, 44, 1.
        len = static_cast<std::size_t>(p[1]) | (static_cast<std::size_t>(p[2]) << 8);
        header = 3;
    }
    const std::size_t typeOffset = offset + header;
    const auto type = static_cast<ThreatType>(p[header]);
    const char* text = m_arena.data() + typeOffset + 1;
    return Entry{std::string_view(text, len), type, typeOffset, typeOffset + 1 + len};
}

void HostTable::reserve(std::size_t entries, std::size_t textBytes) {
    // Two bytes per entry cover a short length and the type; the extra one is the unused byte at
    // offset 0.
    m_arena.reserve(m_arena.size() + textBytes + entries * 2 + (m_arena.empty() ? 1 : 0));
    if (slotsFor(entries) > m_slots.size()) {
        rehash(slotsFor(entries));
    }
}

std::size_t HostTable::probe(std::string_view text, std::uint64_t hash, bool& found) const {
    // The slot comes from the low half of the hash and the tag from the high half, so the tag
    // still tells apart entries that crowd around one slot.
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    std::size_t i = slotFor(hash);
    const std::size_t n = m_slots.size();
    while (true) {
        const Slot& s = m_slots[i];
        if (s.offset == 0) {
            found = false;
            return i;
        }
        if (s.tag == tag) {
            const Entry e = entryAt(s.offset);
            // Equal tags do not prove equal texts, so the bytes decide.
            if (e.text == text) {
                found = true;
                return i;
            }
        }
        if (++i == n) {
            i = 0;
        }
    }
}

std::optional<ThreatType> HostTable::find(std::string_view text) const {
    // Also covers a table without slots, where probe would read past the end.
    if (m_size == 0) {
        return std::nullopt;
    }
    bool found = false;
    const std::size_t i = probe(text, hosttext::hashBytes(text), found);
    if (!found) {
        return std::nullopt;
    }
    return entryAt(m_slots[i].offset).type;
}

void HostTable::rehash(std::size_t slotCount) {
    std::vector<Slot> slots(slotCount);
    m_slots.swap(slots);
    for (const Slot& s : slots) {
        if (s.offset == 0) {
            continue;
        }
        const Entry e = entryAt(s.offset);
        // Hashed anew, because a slot keeps only the high half and slotFor needs the low one.
        const std::uint64_t hash = hosttext::hashBytes(e.text);
        std::size_t i = slotFor(hash);
        while (m_slots[i].offset != 0) {
            if (++i == m_slots.size()) {
                i = 0;
            }
        }
        m_slots[i] = s;
    }
}

// `text` must not point into this table's own arena, which may reallocate while the entry is
// appended.
bool HostTable::insert(std::string_view text, ThreatType type) {
    if (text.size() > kMaxTextLength) {
        return false;
    }
    // Grown before probing, since a rehash would invalidate the slot index. With 16 slots the
    // limit is 12.8, so the 13th entry doubles them to 32.
    if (m_slots.empty() || static_cast<double>(m_size + 1) > static_cast<double>(m_slots.size()) * kMaxLoad) {
        rehash(std::max(slotsFor(m_size + 1), m_slots.size() * 2));
    }
    const std::uint64_t hash = hosttext::hashBytes(text);
    bool found = false;
    const std::size_t i = probe(text, hash, found);
    if (found) {
        const Entry e = entryAt(m_slots[i].offset);
        m_arena[e.typeOffset] = static_cast<char>(type);
        return true;
    }
    if (m_arena.empty()) {
        // Offset 0 marks an empty slot, so no entry may start there.
        m_arena.push_back('\0');
    }
    const std::size_t header = text.size() < kLongLength ? 1 : 3;
    const std::size_t offset = m_arena.size();
    // Checked before the entry is written, so a refusal leaves the stored entries as they were.
    if (offset + header + 1 + text.size() > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    if (header == 1) {
        m_arena.push_back(static_cast<char>(text.size()));
    } else {
        m_arena.push_back(static_cast<char>(kLongLength));
        m_arena.push_back(static_cast<char>(text.size() & 0xFF));
        m_arena.push_back(static_cast<char>(text.size() >> 8));
    }
    m_arena.push_back(static_cast<char>(type));
    m_arena.insert(m_arena.end(), text.begin(), text.end());
    m_slots[i] = Slot{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(hash >> 32)};
    ++m_size;
    return true;
}

std::size_t HostTable::memoryBytes() const {
    return m_arena.capacity() + m_slots.capacity() * sizeof(Slot);
}

void HostTable::shrinkToFit() {
    m_arena.shrink_to_fit();
    // A bulk load reserves the index for every entry it was given; entries it already held (a reload of the
    // same file) leave it larger than its entries need.
    if (m_slots.size() > slotsFor(m_size)) {
        // Leaves little room to grow: 100 entries get 126 slots, and the next new text doubles
        // them.
        rehash(slotsFor(m_size));
    }
}

} // namespace tw
