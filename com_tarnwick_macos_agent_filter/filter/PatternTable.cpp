#include "com_tarnwick_macos_agent_filter/filter/PatternTable.h"

#include "com_tarnwick_macos_agent_filter/filter/HostText.h"
#include "com_tarnwick_macos_agent_filter/filter/WildcardMatching.h"

#include <algorithm>
#include <cstring>

namespace tw {

namespace {

constexpr std::size_t kGram = 4;

std::uint32_t gramAt(const char* p) {
    std::uint32_t g;
    std::memcpy(&g, p, kGram);
    return g;
}

std::uint64_t mixGram(std::uint32_t g) {
    std::uint64_t h = static_cast<std::uint64_t>(g) * 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 31);
}

/// The literal runs of a pattern in its composed form: byte ranges that hold no "*" or "?" character.
std::vector<std::string_view> literalRuns(std::string_view composed) {
    std::vector<std::string_view> runs;
    if (hosttext::isSimple(composed)) {
        std::size_t start = 0;
        for (std::size_t i = 0; i <= composed.size(); ++i) {
            if (i == composed.size() || composed[i] == '*' || composed[i] == '?') {
                if (i > start) {
                    runs.push_back(composed.substr(start, i - start));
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
        if (c == "*" || c == "?") {
            if (runStart) {
                runs.emplace_back(runStart, static_cast<std::size_t>(runEnd - runStart));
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
    }
    return runs;
}

} // namespace

std::uint32_t PatternTable::bucketOf(std::uint32_t gram) const {
    if (m_gramSlots.empty()) {
        return 0;
    }
    const std::size_t mask = m_gramSlots.size() - 1;
    for (std::size_t i = mixGram(gram) & mask;; i = (i + 1) & mask) {
        const GramSlot& s = m_gramSlots[i];
        if (s.bucket == 0) {
            return 0;
        }
        if (s.gram == gram) {
            return s.bucket;
        }
    }
}

std::uint32_t PatternTable::addBucket(std::uint32_t gram) {
    if ((m_gramCount + 1) * 2 > m_gramSlots.size()) {
        std::vector<GramSlot> old(std::max<std::size_t>(64, m_gramSlots.size() * 2));
        old.swap(m_gramSlots);
        const std::size_t mask = m_gramSlots.size() - 1;
        for (const GramSlot& s : old) {
            if (s.bucket == 0) {
                continue;
            }
            std::size_t i = mixGram(s.gram) & mask;
            while (m_gramSlots[i].bucket != 0) {
                i = (i + 1) & mask;
            }
            m_gramSlots[i] = s;
        }
    }
    const std::size_t mask = m_gramSlots.size() - 1;
    std::size_t i = mixGram(gram) & mask;
    while (m_gramSlots[i].bucket != 0) {
        i = (i + 1) & mask;
    }
    m_buckets.emplace_back();
    m_gramSlots[i] = GramSlot{gram, static_cast<std::uint32_t>(m_buckets.size())};
    ++m_gramCount;
    const std::uint64_t bit = (mixGram(gram) >> 40) % (m_gramBits.size() * 64);
    m_gramBits[bit / 64] |= std::uint64_t{1} << (bit % 64);
    return static_cast<std::uint32_t>(m_buckets.size());
}

void PatternTable::file(std::uint32_t id) {
    // File the pattern under the piece that currently holds the fewest patterns, so that common pieces
    // such as ".com" do not gather long lists.
    bool have = false;
    std::uint32_t best = 0;
    std::size_t bestCount = 0;
    for (std::string_view run : literalRuns(m_patterns[id].text)) {
        for (std::size_t i = 0; i + kGram <= run.size(); ++i) {
            const std::uint32_t g = gramAt(run.data() + i);
            const std::uint32_t b = bucketOf(g);
            const std::size_t count = b == 0 ? 0 : m_buckets[b - 1].size();
            if (!have || count <= bestCount) {
                have = true;
                best = g;
                bestCount = count;
            }
        }
    }
    if (!have) {
        m_unfiled.push_back(id);
        return;
    }
    std::uint32_t b = bucketOf(best);
    if (b == 0) {
        b = addBucket(best);
    }
    m_buckets[b - 1].push_back(id);
}

void PatternTable::insert(std::string_view pattern, ThreatType type) {
    if (pattern.empty()) {
        return;
    }
    std::string key = hosttext::comparisonKey(pattern);
    const auto it = m_byText.find(key);
    if (it != m_byText.end()) {
        m_patterns[it->second].type = type;
        return;
    }
    const auto id = static_cast<std::uint32_t>(m_patterns.size());
    m_patterns.push_back(Pattern{key, type});
    m_byText.emplace(std::move(key), id);
    file(id);
}

std::optional<ThreatType> PatternTable::match(std::string_view host) const {
    if (m_patterns.empty()) {
        return std::nullopt;
    }
    std::string composedStore;
    std::string_view text = host;
    if (!hosttext::isAscii(host)) {
        composedStore = hosttext::nfc(host);
        text = composedStore;
    }
    // Candidate ids: a handful in practice, kept on the stack.
    std::uint32_t inlineIds[64];
    std::vector<std::uint32_t> heapIds;
    std::size_t count = 0;
    auto add = [&](std::uint32_t id) {
        if (count < 64) {
            inlineIds[count] = id;
        } else {
            if (heapIds.empty()) {
                heapIds.assign(inlineIds, inlineIds + 64);
            }
            heapIds.push_back(id);
        }
        ++count;
    };
    const std::size_t bitCount = m_gramBits.size() * 64;
    for (std::size_t i = 0; i + kGram <= text.size(); ++i) {
        const std::uint32_t g = gramAt(text.data() + i);
        const std::uint64_t bit = (mixGram(g) >> 40) % bitCount;
        if (!(m_gramBits[bit / 64] & (std::uint64_t{1} << (bit % 64)))) {
            continue;
        }
        const std::uint32_t b = bucketOf(g);
        if (b != 0) {
            for (std::uint32_t id : m_buckets[b - 1]) {
                add(id);
            }
        }
    }
    for (std::uint32_t id : m_unfiled) {
        add(id);
    }
    std::uint32_t* begin = count <= 64 ? inlineIds : heapIds.data();
    std::uint32_t* end = begin + count;
    std::sort(begin, end);
    end = std::unique(begin, end);
    for (std::uint32_t* p = begin; p != end; ++p) {
        const Pattern& pattern = m_patterns[*p];
        if (WildcardMatching::matches(pattern.text, host)) {
            return pattern.type;
        }
    }
    return std::nullopt;
}

std::size_t PatternTable::memoryBytes() const {
    std::size_t bytes = m_patterns.capacity() * sizeof(Pattern) + m_gramSlots.capacity() * sizeof(GramSlot) +
                        m_buckets.capacity() * sizeof(std::vector<std::uint32_t>) +
                        m_unfiled.capacity() * sizeof(std::uint32_t) + m_gramBits.capacity() * 8;
    for (const Pattern& p : m_patterns) {
        bytes += p.text.capacity() > 15 ? p.text.capacity() + 1 : 0;
    }
    for (const auto& b : m_buckets) {
        bytes += b.capacity() * sizeof(std::uint32_t);
    }
    // The replacement map: one node per pattern with its own copy of the text.
    bytes += m_byText.size() * (sizeof(std::string) + sizeof(std::uint32_t) + 2 * sizeof(void*)) +
             m_byText.bucket_count() * sizeof(void*);
    return bytes;
}

} // namespace tw
