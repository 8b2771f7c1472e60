/*
 * Finds the earliest inserted wildcard pattern that matches a host without testing them all. A
 * pattern is filed under one key cut from its literal text: its leading piece, its trailing piece
 * or a run of four bytes. This rests on a matching host holding the same key, so match() looks up
 * the host's own pieces and tests only the patterns in those buckets, plus the unfiled ones that
 * gave no key. A pattern's id is its index in m_patterns, and buckets keep ids in rising order,
 * which lets a search stop early.
 */
#include "com_tarnwick_macos_agent_filter/filter/PatternTable.h"

#include "com_tarnwick_macos_agent_filter/filter/HostText.h"
#include "com_tarnwick_macos_agent_filter/filter/WildcardMatching.h"

#include <algorithm>
#include <cstring>

namespace tw {

namespace {

constexpr std::size_t kGram = 4;
// An anchor has to fit into the bytes of a Key, and its length less one is a bit number in
// m_headLengths and m_tailLengths.
constexpr std::size_t kMaxAnchor = 8;
// Above the ids in use, so that `id >= best` holds for none of them until a match is found.
constexpr std::uint32_t kNoMatch = 0xFFFFFFFFu;

/// The literal runs of a pattern in its composed form: byte ranges that hold no "*" or "?" character.
/// `leading` / `trailing` tell whether the first / last run touches the pattern's start / end.
std::vector<std::string_view> literalRuns(std::string_view composed, bool& leading, bool& trailing) {
    std::vector<std::string_view> runs;
    leading = false;
    trailing = false;
    if (hosttext::isSimple(composed)) {
        std::size_t start = 0;
        // Goes one past the end so that the last run is closed as if by a wildcard.
        // "ads*.example.com" gives "ads" and ".example.com", with both flags set.
        for (std::size_t i = 0; i <= composed.size(); ++i) {
            if (i == composed.size() || composed[i] == '*' || composed[i] == '?') {
                if (i > start) {
                    runs.push_back(composed.substr(start, i - start));
                    leading = leading || start == 0;
                    // Overwritten by each run, so the last one decides; for "ads*" it stays false.
                    trailing = i == composed.size();
                }
                start = i + 1;
            }
        }
        return runs;
    }
    const std::vector<std::string_view> chars = hosttext::characters(composed);
    const char* runStart = nullptr;
    const char* runEnd = nullptr;
    for (std::string_view c : chars) {
        // The whole character is compared: a "*" with a combining mark after it is literal text.
        if (c == "*" || c == "?") {
            if (runStart) {
                runs.emplace_back(runStart, static_cast<std::size_t>(runEnd - runStart));
                leading = leading || runStart == composed.data();
            }
            runStart = nullptr;
        } else {
            if (!runStart) {
                runStart = c.data();
            }
            runEnd = c.data() + c.size();
        }
    }
    if (runStart) {
        runs.emplace_back(runStart, static_cast<std::size_t>(runEnd - runStart));
        leading = leading || runStart == composed.data();
        trailing = true;
    }
    return runs;
}

} // namespace

PatternTable::Key PatternTable::makeKey(KeyKind kind, std::string_view bytes) {
    Key key;
    key.kind = kind;
    key.length = static_cast<std::uint8_t>(bytes.size());
    std::memcpy(&key.bytes, bytes.data(), bytes.size());
    return key;
}

// Kind and length are mixed in, so the same four bytes as a head and as a gram are different input
// to the hash.
std::uint64_t PatternTable::hashKey(const Key& key) {
    std::uint64_t h =
        (key.bytes ^ (static_cast<std::uint64_t>(key.length) << 56 | static_cast<std::uint64_t>(key.kind) << 48)) *
        0x9E3779B97F4A7C15ULL;
    h ^= (static_cast<std::uint64_t>(key.kind) * 0x632BE59BD9B4E019ULL) + (h >> 31);
    h *= 0xD6E8FEB86659FD93ULL;
    return h ^ (h >> 29);
}

// Returns the bucket's index plus one, or 0 when the key is absent. Probing is linear and ends at
// an empty slot, which exists because addBucket() keeps the table at most half full. The mask
// needs a power-of-two slot count, which doubling preserves.
std::uint32_t PatternTable::bucketOf(const Key& key) const {
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = hashKey(key) & mask;; i = (i + 1) & mask) {
        const Slot& s = m_slots[i];
        if (s.bucket == 0) {
            return 0;
        }
        if (s.key == key) {
            return s.bucket;
        }
    }
}

// A clear bit proves that the key is absent and saves the probe; a set bit may come from another
// key, so bucketOf() still has to confirm it. The bit array does not grow with the table: more
// keys mean more needless probes, but no missed key.
bool PatternTable::mayHold(const Key& key) const {
    const std::uint64_t bit = (hashKey(key) >> 40) % (m_keyBits.size() * 64);
    return (m_keyBits[bit / 64] >> (bit % 64)) & 1;
}

// The key must not be in the table yet; file() looks it up first.
std::uint32_t PatternTable::addBucket(const Key& key) {
    // Grows before the table is more than half full: 16 slots take 8 keys, and the ninth (9 * 2 >
    // 16) doubles them to 32.
    if ((m_keyCount + 1) * 2 > m_slots.size()) {
        std::vector<Slot> old(m_slots.size() * 2);
        old.swap(m_slots);
        const std::size_t mask = m_slots.size() - 1;
        for (const Slot& s : old) {
            if (s.bucket == 0) {
                continue;
            }
            // The wider mask changes the home slot, so each key is placed anew.
            std::size_t i = hashKey(s.key) & mask;
            while (m_slots[i].bucket != 0) {
                i = (i + 1) & mask;
            }
            m_slots[i] = s;
        }
    }
    const std::size_t mask = m_slots.size() - 1;
    std::size_t i = hashKey(key) & mask;
    while (m_slots[i].bucket != 0) {
        i = (i + 1) & mask;
    }
    m_buckets.emplace_back();
    // The size after the append is the index plus one, which keeps 0 free to mark an empty slot.
    m_slots[i] = Slot{key, static_cast<std::uint32_t>(m_buckets.size())};
    ++m_keyCount;
    // Must be the same formula as in mayHold(), or match() would pass over this bucket.
    const std::uint64_t bit = (hashKey(key) >> 40) % (m_keyBits.size() * 64);
    m_keyBits[bit / 64] |= std::uint64_t{1} << (bit % 64);
    if (key.kind == KeyKind::head) {
        // A head of 3 bytes sets bit 2; match() then builds head keys only for lengths in use.
        m_headLengths |= static_cast<std::uint16_t>(1u << (key.length - 1));
    } else if (key.kind == KeyKind::tail) {
        m_tailLengths |= static_cast<std::uint16_t>(1u << (key.length - 1));
    }
    return static_cast<std::uint32_t>(m_buckets.size());
}

// Puts the head and tail keys first and tells their number in `anchors`. "*.example.com" has no
// head, the tail "mple.com" (its last 8 bytes) and nine grams from ".exa" to ".com".
std::vector<PatternTable::Key> PatternTable::keysOf(std::string_view composed, std::size_t& anchors) {
    bool leading = false;
    bool trailing = false;
    const std::vector<std::string_view> runs = literalRuns(composed, leading, trailing);
    std::vector<Key> keys;
    if (leading) {
        const std::string_view run = runs.front();
        keys.push_back(makeKey(KeyKind::head, run.substr(0, std::min(run.size(), kMaxAnchor))));
    }
    if (trailing) {
        const std::string_view run = runs.back();
        const std::size_t n = std::min(run.size(), kMaxAnchor);
        keys.push_back(makeKey(KeyKind::tail, run.substr(run.size() - n)));
    }
    anchors = keys.size();
    for (std::string_view run : runs) {
        // A run under four bytes gives no gram, so "*ad*" ends up with no key at all.
        for (std::size_t i = 0; i + kGram <= run.size(); ++i) {
            const Key g = makeKey(KeyKind::gram, run.substr(i, kGram));
            // Repeated grams are dropped so that insertAll() counts a pattern once per key.
            if (std::find(keys.begin() + static_cast<std::ptrdiff_t>(anchors), keys.end(), g) == keys.end()) {
                keys.push_back(g);
            }
        }
    }
    return keys;
}

void PatternTable::file(std::uint32_t id, const KeyUse* use) {
    std::size_t anchors = 0;
    const std::vector<Key> keys = keysOf(m_patterns[id].text, anchors);
    // The key the fewest patterns hold (all patterns of a bulk load, else those filed so far); on a tie a
    // leading or trailing run, the longer the better, as a host holds those less often than a piece.
    const Key* chosen = nullptr;
    std::size_t bestScore = 0;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        std::size_t score = 0;
        // With `use`, the score is how many patterns of the load hold the key; without it, how
        // many are filed under it now, so a key with no bucket scores 0.
        if (use) {
            const auto it = use->find(keys[k]);
            score = it == use->end() ? 0 : it->second;
        } else {
            const std::uint32_t b = bucketOf(keys[k]);
            score = b == 0 ? 0 : m_buckets[b - 1].size();
        }
        // For "ads*.example.com" with equal scores, the tail "mple.com" (8 bytes) beats the head
        // "ads" (3 bytes).
        const bool better =
            !chosen || score < bestScore ||
            (score == bestScore && k < anchors && (chosen->kind == KeyKind::gram || keys[k].length > chosen->length));
        if (better) {
            chosen = &keys[k];
            bestScore = score;
        }
    }
    if (!chosen) {
        m_unfiled.push_back(id);
        return;
    }
    std::uint32_t b = bucketOf(*chosen);
    if (b == 0) {
        b = addBucket(*chosen);
    }
    // testBucket() relies on rising ids, so patterns must be filed in the order they were added.
    m_buckets[b - 1].push_back(id);
}

// Expects a comparison key that is not in m_byText yet, and leaves the filing to the caller.
std::uint32_t PatternTable::add(std::string key, ThreatType type) {
    const auto id = static_cast<std::uint32_t>(m_patterns.size());
    Pattern p;
    p.text = key;
    p.type = type;
    if (hosttext::isSimple(key)) {
        p.simple = true;
        const std::size_t first = key.find_first_of("*?");
        const std::size_t last = key.find_last_of("*?");
        // The literal text before the first wildcard and after the last: "ads" and ".example.com"
        // for "ads*.example.com". Without a wildcard both are the whole text.
        p.head = first == std::string::npos ? key : key.substr(0, first);
        p.tail = last == std::string::npos ? key : key.substr(last + 1);
    }
    m_patterns.push_back(std::move(p));
    m_byText.emplace(std::move(key), id);
    return id;
}

void PatternTable::insert(std::string_view pattern, ThreatType type) {
    if (pattern.empty()) {
        return;
    }
    std::string key = hosttext::comparisonKey(pattern);
    const auto it = m_byText.find(key);
    if (it != m_byText.end()) {
        // A repeated pattern takes the new type but keeps its id, and with it its rank among the
        // matches.
        m_patterns[it->second].type = type;
        return;
    }
    file(add(std::move(key), type), nullptr);
}

// Works in three passes: give out all ids, count how many new patterns hold each key, then file.
// Filing sooner would choose keys on partial counts. Duplicates within the load are caught too,
// since add() enters each text in m_byText at once.
void PatternTable::insertAll(const std::vector<std::pair<std::string, ThreatType>>& patterns) {
    std::vector<std::uint32_t> added;
    for (const auto& [pattern, type] : patterns) {
        if (pattern.empty()) {
            continue;
        }
        std::string key = hosttext::comparisonKey(pattern);
        const auto it = m_byText.find(key);
        if (it != m_byText.end()) {
            m_patterns[it->second].type = type;
            continue;
        }
        added.push_back(add(std::move(key), type));
    }
    KeyUse use;
    for (const std::uint32_t id : added) {
        std::size_t anchors = 0;
        for (const Key& k : keysOf(m_patterns[id].text, anchors)) {
            ++use[k];
        }
    }
    for (const std::uint32_t id : added) {
        file(id, &use);
    }
}

std::vector<std::pair<std::string, ThreatType>> PatternTable::entries() const {
    std::vector<std::pair<std::string, ThreatType>> out;
    out.reserve(m_patterns.size());
    for (const Pattern& p : m_patterns) {
        out.emplace_back(p.text, p.type);
    }
    return out;
}

// `bucket` is the index plus one, as bucketOf() returns it. `best` is read and written: it holds
// the lowest matching id so far and can only fall.
void PatternTable::testBucket(std::uint32_t bucket, std::string_view host, bool simpleHost, std::uint32_t& best) const {
    for (const std::uint32_t id : m_buckets[bucket - 1]) {
        if (id >= best) {
            return; // ids ascend: nothing later in this bucket can be earlier
        }
        const Pattern& pattern = m_patterns[id];
        // A cheap test before the full one, valid only when both sides are simple, as other
        // patterns have no head or tail set. Passing it proves no match: for "ab*b" the host "ab"
        // passes, with head and tail overlapping.
        if (pattern.simple && simpleHost && !(host.starts_with(pattern.head) && host.ends_with(pattern.tail))) {
            continue;
        }
        if (WildcardMatching::matches(pattern.text, host)) {
            best = id;
            return;
        }
    }
}

std::optional<ThreatType> PatternTable::match(std::string_view host) const {
    if (m_patterns.empty()) {
        return std::nullopt;
    }
    std::string composedStore;
    std::string_view text = host;
    // Patterns are stored in composed form, so the host's keys must be cut from its composed form
    // as well.
    if (!hosttext::isAscii(host)) {
        composedStore = hosttext::nfc(host);
        text = composedStore;
    }
    const bool simpleHost = hosttext::isSimple(host);
    std::uint32_t best = kNoMatch;

    // Buckets already tested (a piece may occur twice in a host).
    std::uint32_t seenInline[32];
    std::vector<std::uint32_t> seenMore;
    std::size_t seen = 0;
    // Goes from cheap to dear: the bit filter, the slot table, the list of buckets seen, and only
    // then the patterns.
    auto visit = [&](const Key& key) {
        if (!mayHold(key)) {
            return;
        }
        const std::uint32_t b = bucketOf(key);
        if (b == 0) {
            return;
        }
        // The first 32 buckets are kept on the stack, so a host that meets no more needs no
        // allocation for them.
        for (std::size_t k = 0; k < std::min<std::size_t>(seen, 32); ++k) {
            if (seenInline[k] == b) return;
        }
        if (std::find(seenMore.begin(), seenMore.end(), b) != seenMore.end()) {
            return;
        }
        if (seen < 32) {
            seenInline[seen] = b;
        } else {
            seenMore.push_back(b);
        }
        ++seen;
        testBucket(b, host, simpleHost, best);
    };

    for (std::size_t n = 1; n <= kMaxAnchor && n <= text.size(); ++n) {
        if (m_headLengths & (1u << (n - 1))) {
            visit(makeKey(KeyKind::head, text.substr(0, n)));
        }
        if (m_tailLengths & (1u << (n - 1))) {
            visit(makeKey(KeyKind::tail, text.substr(text.size() - n)));
        }
    }
    // The window slides by one byte, as a gram may start anywhere: "ads.com" gives "ads.", "ds.c",
    // "s.co" and ".com".
    for (std::size_t i = 0; i + kGram <= text.size(); ++i) {
        visit(makeKey(KeyKind::gram, text.substr(i, kGram)));
    }
    // These ids rise too, so the walk ends at the first match or once no id could beat `best`.
    for (const std::uint32_t id : m_unfiled) {
        if (id >= best) {
            break;
        }
        if (WildcardMatching::matches(m_patterns[id].text, host)) {
            best = id;
            break;
        }
    }
    if (best == kNoMatch) {
        return std::nullopt;
    }
    return m_patterns[best].type;
}

// An estimate from capacities. A string with a capacity up to 15 counts as stored inside its
// object, already covered by sizeof; a longer one adds its buffer and terminator.
std::size_t PatternTable::memoryBytes() const {
    std::size_t bytes = m_patterns.capacity() * sizeof(Pattern) + m_slots.capacity() * sizeof(Slot) +
                        m_buckets.capacity() * sizeof(std::vector<std::uint32_t>) +
                        m_unfiled.capacity() * sizeof(std::uint32_t) + m_keyBits.capacity() * 8;
    for (const Pattern& p : m_patterns) {
        for (const std::string* s : {&p.text, &p.head, &p.tail}) {
            bytes += s->capacity() > 15 ? s->capacity() + 1 : 0;
        }
    }
    for (const auto& b : m_buckets) {
        bytes += b.capacity() * sizeof(std::uint32_t);
    }
    // The replacement map: one node per pattern with its own copy of the text.
    bytes += m_byText.size() * (sizeof(std::string) + sizeof(std::uint32_t) + 2 * sizeof(void*)) +
             m_byText.bucket_count() * sizeof(void*);
    for (const auto& [text, id] : m_byText) {
        bytes += text.capacity() > 15 ? text.capacity() + 1 : 0;
    }
    return bytes;
}

} // namespace tw
