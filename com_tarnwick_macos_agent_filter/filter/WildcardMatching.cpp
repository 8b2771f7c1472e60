#include "com_tarnwick_macos_agent_filter/filter/WildcardMatching.h"

#include "com_tarnwick_macos_agent_filter/filter/HostText.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

namespace {

/// A small buffer on the stack that moves to the heap when it must grow beyond N.
template <typename T, std::size_t N> class SmallBuffer {
public:
    explicit SmallBuffer(std::size_t n) : m_n(n) {
        if (n > N) {
            m_heap.assign(n, T{});
            m_data = m_heap.data();
        } else {
            std::fill(m_inline, m_inline + n, T{});
            m_data = m_inline;
        }
    }
    T& operator[](std::size_t i) { return m_data[i]; }

private:
    T m_inline[N];
    std::vector<T> m_heap;
    T* m_data;
    std::size_t m_n;
};

/// The match over a pattern of m and a text of n characters. `at(i)` tells what pattern character i is,
/// `same(i, j)` whether pattern character i equals text character j.
///
/// M(i, j), the match of the pattern from i against the text from j, follows these rules in order:
///   1. both used up: true;
///   2. pattern at "*" with at least one character after it, text used up: false;
///   3. pattern at "?", or both not used up with equal characters: M(i + 1, min(j + 1, n));
///   4. pattern at "*": M(i + 1, j), else false when the text is used up, else M(i, j + 1);
///   5. otherwise false.
/// A true anywhere is the answer, so a state met a second time is known to be false: the visited set of
/// star states bounds the walk to O(stars x n) expansions.
enum class Kind : std::uint8_t { literal, star, question };

template <typename KindAt, typename Same> bool walk(std::size_t m, std::size_t n, KindAt kindAt, Same same) {
    // Ordinal of each star, for the visited set.
    SmallBuffer<std::uint32_t, 128> starOrdinal(m);
    std::size_t stars = 0;
    for (std::size_t i = 0; i < m; ++i) {
        if (kindAt(i) == Kind::star) {
            starOrdinal[i] = static_cast<std::uint32_t>(stars++);
        }
    }
    const std::size_t row = n + 1;
    SmallBuffer<std::uint64_t, 64> visited((stars * row + 63) / 64);
    struct Point {
        std::size_t i;
        std::size_t j;
    };
    std::vector<Point> heapStack;
    SmallBuffer<Point, 32> inlineStack(std::min<std::size_t>(stars, 32));
    std::size_t depth = 0;
    auto push = [&](Point p) {
        if (depth < 32) {
            inlineStack[depth] = p;
        } else {
            heapStack.push_back(p);
        }
        ++depth;
    };
    auto pop = [&]() {
        --depth;
        if (depth < 32) {
            return inlineStack[depth];
        }
        Point p = heapStack.back();
        heapStack.pop_back();
        return p;
    };

    std::size_t i = 0;
    std::size_t j = 0;
    while (true) {
        bool failed = false;
        if (i == m) {
            if (j == n) {
                return true;
            }
            failed = true;
        } else {
            const Kind k = kindAt(i);
            if (k == Kind::star && m - i >= 2 && j == n) {
                failed = true;
            } else if (k == Kind::question || (j < n && same(i, j))) {
                ++i;
                j = std::min(j + 1, n);
            } else if (k == Kind::star) {
                const std::size_t bit = starOrdinal[i] * row + j;
                std::uint64_t& word = visited[bit / 64];
                const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
                if (word & mask) {
                    failed = true;
                } else {
                    word |= mask;
                    if (j < n) {
                        push(Point{i, j + 1});
                    }
                    ++i;
                }
            } else {
                failed = true;
            }
        }
        if (failed) {
            if (depth == 0) {
                return false;
            }
            const Point p = pop();
            i = p.i;
            j = p.j;
        }
    }
}

bool matchBytes(std::string_view pattern, std::string_view text) {
    return walk(
        pattern.size(), text.size(),
        [&](std::size_t i) {
            const char c = pattern[i];
            return c == '*' ? Kind::star : c == '?' ? Kind::question : Kind::literal;
        },
        [&](std::size_t i, std::size_t j) { return pattern[i] == text[j]; });
}

bool matchCharacters(std::string_view pattern, std::string_view text) {
    const std::string p = hosttext::nfc(pattern);
    const std::string t = hosttext::nfc(text);
    const std::vector<std::string_view> pc = hosttext::characters(p);
    const std::vector<std::string_view> tc = hosttext::characters(t);
    return walk(
        pc.size(), tc.size(),
        [&](std::size_t i) {
            const std::string_view c = pc[i];
            return c == "*" ? Kind::star : c == "?" ? Kind::question : Kind::literal;
        },
        [&](std::size_t i, std::size_t j) { return pc[i] == tc[j]; });
}

} // namespace

bool WildcardMatching::matches(std::string_view pattern, std::string_view text) {
    if (hosttext::isSimple(pattern) && hosttext::isSimple(text)) {
        return matchBytes(pattern, text);
    }
    return matchCharacters(pattern, text);
}

} // namespace tw
