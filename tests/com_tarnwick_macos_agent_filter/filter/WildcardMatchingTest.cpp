#include "com_tarnwick_macos_agent_filter/filter/WildcardMatching.h"
#include "com_tarnwick_macos_agent_filter/filter/PatternTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tw {
namespace {

// The rules' matcher written out literally, rule by rule: the reference the fast walk must agree with.
bool literalMatch(std::string_view p, std::string_view t) {
    if (p.empty() && t.empty()) return true;
    if (!p.empty() && p[0] == '*' && p.size() >= 2 && t.empty()) return false;
    if (!p.empty() && (p[0] == '?' || (!t.empty() && p[0] == t[0]))) {
        return literalMatch(p.substr(1), t.empty() ? t : t.substr(1));
    }
    if (!p.empty() && p[0] == '*') {
        if (literalMatch(p.substr(1), t)) return true;
        if (t.empty()) return false;
        return literalMatch(p, t.substr(1));
    }
    return false;
}

struct Case {
    const char* pattern;
    const char* text;
    bool want;
};

TEST(WildcardMatching, QuirksOfTheRules) {
    const std::vector<Case> cases = {
        {"*.tracker.*", "a.tracker.example", true},
        {"*.tracker.*", "tracker.example", false},
        {"ads?", "ads1", true},
        {"ads?", "ads", true}, // "?" also matches when the text is used up
        {"ads??", "ads", true},
        {"ad?.example", "ads.example", true},
        {"ad?.example", "ad.example", false},
        {"a*", "a", true},
        {"a**", "a", false}, // a "*" with more after it never meets an empty text
        {"a*?", "a", false},
        {"a**", "ab", true},
        {"*", "", true},
        {"**", "", false},
        {"", "", true},
        {"", "a", false},
        {"a", "", false},
        {"a*c", "a*c", true},
        {"a*c", "abc", true},
        {"*c", "*xc", false}, // "*" meeting "*" in the text is taken as that character
        {"*", "*", true},
        {"ADS*", "ads.example", false}, // case-sensitive
        {"*ads*", "xadsx", true},
        {"?", "", true},
        {"??", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WildcardMatching::matches(c.pattern, c.text), c.want) << c.pattern << " / " << c.text;
        EXPECT_EQ(literalMatch(c.pattern, c.text), c.want) << "reference: " << c.pattern << " / " << c.text;
    }
}

// Every pattern of up to five characters over {a, b, *, ?} against every text of up to five characters
// over {a, b, *}: the walk gives exactly the answers of the literal rules.
TEST(WildcardMatching, AgreesWithTheLiteralRulesOnEverySmallInput) {
    auto all = [](const std::string& alphabet, std::size_t maxLength) {
        std::vector<std::string> out{""};
        std::vector<std::string> level{""};
        for (std::size_t len = 1; len <= maxLength; ++len) {
            std::vector<std::string> nextLevel;
            for (const std::string& s : level) {
                for (char c : alphabet) {
                    nextLevel.push_back(s + c);
                }
            }
            out.insert(out.end(), nextLevel.begin(), nextLevel.end());
            level.swap(nextLevel);
        }
        return out;
    };
    const auto patterns = all("ab*?", 5);
    const auto texts = all("ab*", 5);
    std::size_t disagreements = 0;
    for (const std::string& p : patterns) {
        for (const std::string& t : texts) {
            if (WildcardMatching::matches(p, t) != literalMatch(p, t)) {
                ADD_FAILURE() << "pattern " << p << " text " << t;
                if (++disagreements > 10) return;
            }
        }
    }
}

TEST(WildcardMatching, ComparesCharactersNotBytes) {
    const std::string precomposed = "caf\xC3\xA9.example"; // café with U+00E9
    const std::string decomposed = "cafe\xCC\x81.example"; // café with e + U+0301
    EXPECT_TRUE(WildcardMatching::matches(precomposed, decomposed));
    EXPECT_TRUE(WildcardMatching::matches("caf?.example", decomposed)); // "?" takes the whole é
    EXPECT_FALSE(WildcardMatching::matches("cafe?.example", decomposed));
    EXPECT_TRUE(WildcardMatching::matches("*.example", decomposed));
    EXPECT_TRUE(WildcardMatching::matches("a?b", "a\r\nb")); // CR LF is one character
}

TEST(WildcardMatching, ManyStarsStayCheap) {
    // The literal rules would run for ages here (the test's time-out catches that); the walk answers at
    // once. The timings themselves are in bench/.
    const std::string name(253, 'a');
    EXPECT_FALSE(WildcardMatching::matches("*a*a*a*a*a*a*a*a*a*a*a*a*b", name));
    EXPECT_TRUE(WildcardMatching::matches("*a*a*a*a*a*a*a*a*a*a*a*a*", name));
}

// The pattern index only narrows down which patterns are tested: its answer is always that of testing
// every pattern in the order they were added. Random patterns and hosts over a few pieces, so that
// leading, trailing and inner pieces of every length meet often.
TEST(PatternTable, SameAnswerAsTestingEveryPattern) {
    std::mt19937 rng(3);
    const std::vector<std::string> patternPieces = {"a", "b", ".", "ab.", "ba", "*", "?", "abab.b", "ba.ab.ab", "*"};
    const std::vector<std::string> hostPieces = {"a", "b", ".", "ab.", "abab.b", "ba.ab.ab", "*"};
    auto make = [&](const std::vector<std::string>& pieces, int maxPieces) {
        std::string s;
        const int n = 1 + static_cast<int>(rng() % maxPieces);
        for (int i = 0; i < n; ++i)
            s += pieces[rng() % pieces.size()];
        return s;
    };
    for (int round = 0; round < 100; ++round) {
        PatternTable table;
        PatternTable bulk;
        std::vector<std::pair<std::string, ThreatType>> inOrder;
        std::vector<std::pair<std::string, ThreatType>> added;
        for (int i = 0; i < 40; ++i) {
            const std::string p = make(patternPieces, 5);
            const auto type = static_cast<ThreatType>(1 + rng() % 29);
            table.insert(p, type);
            added.emplace_back(p, type);
            auto known = std::find_if(inOrder.begin(), inOrder.end(), [&](const auto& e) { return e.first == p; });
            if (known != inOrder.end()) {
                known->second = type;
            } else {
                inOrder.emplace_back(p, type);
            }
        }
        bulk.insertAll(added);
        for (int probe = 0; probe < 300; ++probe) {
            const std::string host = make(hostPieces, 6);
            std::optional<ThreatType> want;
            for (const auto& [p, type] : inOrder) {
                if (WildcardMatching::matches(p, host)) {
                    want = type;
                    break;
                }
            }
            ASSERT_EQ(table.match(host), want) << host;
            ASSERT_EQ(bulk.match(host), want) << host;
        }
    }
}

} // namespace
} // namespace tw
