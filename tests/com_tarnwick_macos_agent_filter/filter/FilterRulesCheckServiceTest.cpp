/*
 * Checks how a host name is matched against exact names, wildcard patterns and suffixes, and how a
 * separate function matches a host against a list of domain endings. The fixture loads a small
 * rule set, and its tests read, extend or replace those entries; the other tests fill a service of
 * their own. Rules go in one at a time through the setters or together through addRules, and both
 * routes must lead to the same answers. A lookup that matches nothing gives None. The last service
 * test runs lookups on several threads while batches load.
 */
#include "com_tarnwick_macos_agent_filter/filter/FilterRulesCheckService.h"

#include "tests/com_tarnwick_macos_agent_filter/filter/ThreatTypePrinter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tw {
namespace {

using T = ThreatType;

// One row of the table below. The name only labels a failure; host is what goes into lookup.
struct LookupCase {
    const char* name;
    const char* host;
    ThreatType want;
};

// The test framework builds a new fixture object for each test, so entries replaced by one test do
// not reach the next.
class FilterRulesCheckServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        rules.setFilterList("ads.example.net", T::Advertising);
        rules.setFilterList("listed-none.example", T::None);
        rules.setFilterCard("*.tracker.*", T::Profiling);
        rules.setFilterCard("ad?.example", T::Phishing);
        // A ? at the end of a pattern may also stand for nothing, so this entry matches both "ads"
        // and "ads1". The ? in "ad?.example" has text after it and must take a character, so
        // "ad.example" misses.
        rules.setFilterCard("ads?", T::CryptoJacking);
        rules.setFilterWild(".example.com", T::BotNet);
        rules.setFilterWild(".none.example", T::None);
    }
    FilterRulesCheckService rules;
};

TEST_F(FilterRulesCheckServiceTest, OrderOfTheLookup) {
    const std::vector<LookupCase> cases = {
        {"exact name", "ads.example.net", T::Advertising},
        {"exact name only, not below it", "x.ads.example.net", T::None},
        {"pattern with stars", "a.tracker.example", T::Profiling},
        {"pattern ? takes one character", "ads.example", T::Phishing},
        {"pattern ? needs the character inside the text", "ad.example", T::None},
        {"pattern ? at the end matches the used-up text", "ads", T::CryptoJacking},
        {"pattern ? at the end takes one character", "ads1", T::CryptoJacking},
        {"suffix from the first dot", "x.example.com", T::BotNet},
        {"suffix is not the name itself", "example.com", T::None},
        {"suffix only from the first dot", "a.b.example.com", T::None},
        {"www. stops before the suffix", "www.example.com", T::None},
        {"wwwx. is no web prefix", "wwwx.example.com", T::BotNet},
        {"www. alone is too short to stop", "www.", T::None},
        {"an exact None falls through to the later steps", "listed-none.example", T::None},
        {"empty host", "", T::None},
        {"no dot", "localhost", T::None},
        {"exact name in capitals", "ADS.EXAMPLE.NET", T::Advertising},
        {"pattern in mixed case", "A.Tracker.Example", T::Profiling},
        {"suffix in mixed case", "X.Example.COM", T::BotNet},
        {"WWW. in capitals stops before the suffix", "WWW.example.com", T::None},
    };
    for (const LookupCase& c : cases) {
        EXPECT_EQ(rules.lookup(c.host), c.want) << c.name << ": " << c.host;
    }
}

// Entries written in capitals, one at a time or as a rules file's batch, match hosts in any letter case.
TEST(FilterRulesCheckService, EntriesInCapitalsMatchHostsInAnyCase) {
    // Both services get the same three entries, one through the setters and one through addRules,
    // so a route that forgets to fold letter case fails by itself.
    FilterRulesCheckService single, batch;
    single.setFilterList("Evil.Example.TEST", T::Phishing);
    single.setFilterCard("IMG.*.Example.org", T::Profiling);
    single.setFilterWild(".Tracker.EXAMPLE", T::Advertising);
    FilterRulesBatch rules;
    rules.filterList = {{"Evil.Example.TEST", T::Phishing}};
    rules.filterCard = {{"IMG.*.Example.org", T::Profiling}};
    rules.filterWild = {{".Tracker.EXAMPLE", T::Advertising}};
    batch.addRules(rules);
    for (const char* host : {"evil.example.test", "EVIL.EXAMPLE.TEST", "eViL.example.Test"}) {
        EXPECT_EQ(single.lookup(host), T::Phishing) << host;
        EXPECT_EQ(batch.lookup(host), T::Phishing) << host;
    }
    // The star stands for "pixel" here; the fixed parts on both sides of it have to fold as well.
    for (const char* host : {"img.pixel.example.org", "Img.Pixel.Example.org"}) {
        EXPECT_EQ(single.lookup(host), T::Profiling) << host;
        EXPECT_EQ(batch.lookup(host), T::Profiling) << host;
    }
    for (const char* host : {"a.tracker.example", "A.TRACKER.EXAMPLE"}) {
        EXPECT_EQ(single.lookup(host), T::Advertising) << host;
        EXPECT_EQ(batch.lookup(host), T::Advertising) << host;
    }
    // Only ASCII letters fold: a letter outside ASCII keeps its case.
    single.setFilterList("caf\xC3\xA9.example", T::DarkWeb);
    // The ASCII letters are raised but the two bytes of é stay as stored, so this matches. The
    // next host holds É (C3 89) in place of é (C3 A9), which is left unfolded and therefore
    // misses.
    EXPECT_EQ(single.lookup("CAF\xC3\xA9.EXAMPLE"), T::DarkWeb);
    EXPECT_EQ(single.lookup("caf\xC3\x89.example"), T::None);
}

TEST_F(FilterRulesCheckServiceTest, ExactNameWinsOverPatternAndPatternOverSuffix) {
    rules.setFilterList("a.tracker.example.com", T::DarkWeb);
    // This host also fits the pattern *.tracker.*, so DarkWeb shows that the exact entry is taken
    // first. The host on the next line has no exact entry and falls to the pattern.
    EXPECT_EQ(rules.lookup("a.tracker.example.com"), T::DarkWeb);
    EXPECT_EQ(rules.lookup("b.tracker.example.com"), T::Profiling);
}

// Setting an entry whose text is already there overwrites its type, in all three tables. For
// patterns this matters: were the old one kept beside the new, the earlier would go on deciding.
TEST_F(FilterRulesCheckServiceTest, LaterEntryReplacesEarlier) {
    rules.setFilterList("ads.example.net", T::Facebook);
    rules.setFilterCard("*.tracker.*", T::TikTok);
    rules.setFilterWild(".example.com", T::FakeNews);
    EXPECT_EQ(rules.lookup("ads.example.net"), T::Facebook);
    EXPECT_EQ(rules.lookup("a.tracker.example"), T::TikTok);
    EXPECT_EQ(rules.lookup("x.example.com"), T::FakeNews);
}

// Both new patterns match "a.multi.example", and the fixture's own patterns do not. The order of
// adding decides, not how specific a pattern is.
TEST_F(FilterRulesCheckServiceTest, EarliestAddedPatternDecides) {
    rules.setFilterCard("*.multi.example", T::Audio);
    rules.setFilterCard("a.multi.*", T::Video);
    EXPECT_EQ(rules.lookup("a.multi.example"), T::Audio);
}

TEST_F(FilterRulesCheckServiceTest, CanonicallyEquivalentNamesMeet) {
    rules.setFilterList("caf\xC3\xA9.example", T::Forensics);      // é precomposed
    EXPECT_EQ(rules.lookup("cafe\xCC\x81.example"), T::Forensics); // e + combining acute
    rules.setFilterWild(".caf\xC3\xA9.example", T::Execution);
    // The suffix has to be compared in the same normalised form as exact names: the host spells é
    // as two code points, so a comparison of bytes would miss the entry.
    EXPECT_EQ(rules.lookup("x.cafe\xCC\x81.example"), T::Execution);
}

TEST(FilterRulesBatch, BulkLoadAddsToWhatIsThere) {
    FilterRulesCheckService rules;
    rules.setFilterList("kept.example", T::Advertising);
    FilterRulesBatch batch;
    for (int i = 0; i < 5000; ++i) {
        batch.filterList.emplace_back("host" + std::to_string(i) + ".example", T::Profiling);
    }
    batch.filterList.emplace_back("kept.example", T::Phishing); // replaces
    batch.filterWild.emplace_back(".wild.example", T::BotNet);
    batch.filterCard.emplace_back("card-*.example", T::DarkWeb);
    rules.addRules(batch);

    EXPECT_EQ(rules.lookup("kept.example"), T::Phishing);
    // The first and the last name of the loop, so that a load losing either end is noticed.
    EXPECT_EQ(rules.lookup("host0.example"), T::Profiling);
    EXPECT_EQ(rules.lookup("host4999.example"), T::Profiling);
    EXPECT_EQ(rules.lookup("x.wild.example"), T::BotNet);
    EXPECT_EQ(rules.lookup("card-7.example"), T::DarkWeb);

    // A second, small batch must add to the tables and not take their place, which is why a name
    // from the first batch is looked up again afterwards.
    FilterRulesBatch second;
    second.filterList.emplace_back("late.example", T::Audio);
    rules.addRules(second);
    EXPECT_EQ(rules.lookup("host17.example"), T::Profiling);
    EXPECT_EQ(rules.lookup("late.example"), T::Audio);
    // 5000 numbered hosts, kept.example, which the batch replaced instead of adding, and
    // late.example make 5002.
    EXPECT_EQ(rules.footprint().filterListEntries, 5002u);
}

// The four-hourly reload adds the same file to tables that hold it: they must come out as large as the first
// load left them, not sized for both.
TEST(FilterRulesBatch, TheSameBatchAgainLeavesTheTablesTheirSize) {
    FilterRulesCheckService rules;
    FilterRulesBatch batch;
    for (int i = 0; i < 20000; ++i) {
        batch.filterList.emplace_back("host" + std::to_string(i) + ".example", T::Profiling);
        batch.filterWild.emplace_back(".wild" + std::to_string(i) + ".example", T::BotNet);
    }
    rules.addRules(batch);
    // A copy of the figures, so the second load cannot change what it is compared with.
    const auto first = rules.footprint();
    rules.addRules(batch);
    const auto again = rules.footprint();
    // An equal entry count shows that repeated names replace themselves. The byte figures are
    // compared too, because a table could hold the same entries and still have grown.
    EXPECT_EQ(again.filterListEntries, first.filterListEntries);
    EXPECT_EQ(again.filterListBytes, first.filterListBytes);
    EXPECT_EQ(again.filterWildBytes, first.filterWildBytes);
    EXPECT_EQ(rules.lookup("host19999.example"), T::Profiling);
    EXPECT_EQ(rules.lookup("x.wild7.example"), T::BotNet);
}

// Readers run while batches are swapped in: every reader sees either the table before a batch or after it,
// and a name that was there stays there (the thread sanitizer preset checks the locking itself).
TEST(FilterRulesBatch, ReadersDuringLoads) {
    FilterRulesCheckService rules;
    rules.setFilterList("always.example", T::Advertising);
    // The readers hold references to these locals, so they must be joined before the test returns.
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // The name is set before the first reader starts and no batch touches it, so any
                // other answer means a reader saw a table that was not complete.
                if (rules.lookup("always.example") != T::Advertising) {
                    ++wrong;
                }
                // The answer is ignored because it rightly changes during the run: the suffix
                // arrives with round 3. The call keeps the suffix lookup busy during the loads.
                rules.lookup("x.wild3.example");
            }
        });
    }
    for (int round = 0; round < 10; ++round) {
        FilterRulesBatch batch;
        for (int i = 0; i < 2000; ++i) {
            // The round is part of the name, so no batch repeats another and the table grows by
            // 2000 names each time.
            batch.filterList.emplace_back("r" + std::to_string(round) + "-" + std::to_string(i) + ".example",
                                          T::Profiling);
        }
        batch.filterWild.emplace_back(".wild" + std::to_string(round) + ".example", T::BotNet);
        rules.addRules(batch);
    }
    // Has to come before the joins, since the readers loop until they see it.
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(rules.lookup("r9-1999.example"), T::Profiling);
    EXPECT_EQ(rules.lookup("x.wild3.example"), T::BotNet);
}

struct DomainListCase {
    const char* host;
    std::vector<std::string> list;
    bool want;
};

// The comparison asks only whether the host ends with an entry, so "badexample.com" matches
// "example.com" and "com" matches "example.com". One matching entry is enough, and an empty list
// matches nothing.
TEST(HostMatchesDomainList, PlainSuffixWithoutDotBoundary) {
    const std::vector<DomainListCase> cases = {
        {"example.com", {"example.com"}, true},
        {"mail.example.com", {"example.com"}, true},
        {"badexample.com", {"example.com"}, true},
        {"example.org", {"example.com"}, false},
        {"", {"example.com"}, false},
        {"example.com", {}, false},
        {"example.com", {"other.net", "com"}, true},
        // An empty entry ("*." once its "*." is cut off) must not match every host.
        {"anything.example", {""}, false},
        {"anything.example", {"", "example"}, true},
        {"example.com", {"EXAMPLE.COM"}, true},
        {"MAIL.Example.com", {"example.COM"}, true},
    };
    for (const DomainListCase& c : cases) {
        EXPECT_EQ(hostMatchesDomainList(c.host, c.list), c.want) << c.host;
    }
}

// By bytes the first host does end with the entry, so a plain byte comparison would wrongly say
// yes. The second pair differs in bytes but is the same text once normalised, and must match.
TEST(HostMatchesDomainList, SuffixMustStartAtACharacter) {
    // "b" + combining acute is one character: the combining mark alone is no suffix of it.
    EXPECT_FALSE(hostMatchesDomainList("ab\xCC\x81", {"\xCC\x81"}));
    EXPECT_TRUE(hostMatchesDomainList("x.caf\xC3\xA9", {"cafe\xCC\x81"}));
}

} // namespace
} // namespace tw
