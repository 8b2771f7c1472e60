#include "com_tarnwick_macos_agent_filter/filter/UserLists.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterRulesCheckService.h"
#include "com_tarnwick_macos_agent_filter/filter/ListMatching.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tw {
namespace {

// The indexed lists must answer exactly as walking the lists in order does, for any lists and texts:
// random ones over a small alphabet (so that hits are common), with empty entries, addresses, "a.b.c."
// entries, network entries of several lengths and characters outside ASCII in both composed and
// decomposed form.
TEST(UserLists, SameAnswersAsWalkingTheLists) {
    std::mt19937 rng(5);
    const std::vector<std::string> pieces = {"a",       "b", ".", "ab",   "ba.", "c\xC3\xA9", "ce\xCC\x81",
                                             "10.1.2.", "3", "",  "0/16", "/30", "/32",       "::/64"};
    auto text = [&](int maxPieces) {
        std::string s;
        const int n = static_cast<int>(rng() % (maxPieces + 1));
        for (int i = 0; i < n; ++i)
            s += pieces[rng() % pieces.size()];
        return s;
    };
    for (int round = 0; round < 200; ++round) {
        auto snapshot = std::make_shared<AgentDefaultsSnapshot>();
        for (int i = 0; i < 6; ++i) {
            snapshot->domainWhiteList.push_back(text(3));
            snapshot->domainBlackList.push_back(text(3));
            snapshot->wildcardDomainWhiteList.push_back(text(3));
            snapshot->wildcardDomainBlackList.push_back(text(3));
            snapshot->processBlackList.push_back(text(2));
        }
        const UserLists lists(snapshot);
        for (int probe = 0; probe < 200; ++probe) {
            const std::string t = probe % 10 == 0   ? "10.1.2." + std::to_string(rng() % 4)
                                  : probe % 10 == 1 ? "10.1." + std::to_string(rng() % 3) + ".3"
                                                    : text(5);
            const AgentDefaultsSnapshot& s = *snapshot;
            ASSERT_EQ(lists.allowListHolds(t), listContains(s.domainWhiteList, t)) << t;
            ASSERT_EQ(lists.denyListHolds(t), listContains(s.domainBlackList, t)) << t;
            ASSERT_EQ(lists.allowListHoldsAddress(t), matchAddressList(t, &s.domainWhiteList)) << t;
            ASSERT_EQ(lists.allowWildcardMatches(t), hostMatchesDomainList(t, s.wildcardDomainWhiteList)) << t;
            ASSERT_EQ(lists.denyWildcardMatches(t), hostMatchesDomainList(t, s.wildcardDomainBlackList)) << t;
            ASSERT_EQ(lists.processDenied(t), entryContainedIn(t, s.processBlackList) != nullptr) << t;
        }
    }
}

// Network entries of both families, written in the forms users type them, against address texts of every
// form a flow or a user may give: the indexed lists and the walk give the same, stated, answer.
TEST(UserLists, NetworkEntriesHoldAddressesAsTheWalkDoes) {
    using M = AddressListMatch;
    const std::vector<std::string> networks = {
        "2001:db8::/32",           "2001:DB8:0010:0:0:0:0:0/48",
        "2001:db8:1:2:3:4:5:6/64", "2001:db8:10::10/128",
        "::ffff:198.51.100.0/120", "fe80::1%en0/64",
        "203.0.113.0/24",          "news.example",
    };
    const std::vector<std::string> everything = {"::/0", "news.example"};
    struct Case {
        const std::vector<std::string>* list;
        std::string address;
        M want;
    };
    const Case cases[] = {
        {&networks, "2001:db8:ffff::1", M::network},
        {&networks, "2001:DB8:FFFF::1", M::network},
        {&networks, "2001:0db8:0000:0000:0000:0000:0000:0001", M::network},
        {&networks, "2001:db9::1", M::none},
        {&networks, "2001:db8:1:2:ffff::", M::network}, // the entry's host bits do not count
        {&networks, "2001:db8:10::10", M::network},
        {&networks, "::ffff:198.51.100.7", M::network},
        {&networks, "::ffff:c633:6407", M::network},
        {&networks, "198.51.100.7", M::none}, // the dotted form is no IPv6 address
        {&networks, "203.0.113.9", M::network},
        {&networks, "203.0.114.9", M::none},
        {&networks, "fe80::1", M::none}, // an entry with a zone suffix is no network
        {&networks, "2001:db8::1%en0", M::none},
        {&networks, " 2001:db8::1", M::none},
        {&networks, std::string("2001:db8::1\0::", 14), M::none},
        {&networks, "2001:db8::/32", M::address},
        {&networks, "news.example", M::address},
        {&everything, "::1", M::network},
        {&everything, "2001:db8::1", M::network},
        {&everything, "198.51.100.7", M::none},
        {&everything, "0.0.0.0", M::none},
        {&everything, "::", M::network},
        {&everything, "::ffff:0.0.0.0", M::network},
    };
    for (const Case& c : cases) {
        auto snapshot = std::make_shared<AgentDefaultsSnapshot>();
        snapshot->domainBlackList = *c.list;
        snapshot->domainWhiteList = *c.list;
        const UserLists lists(snapshot);
        EXPECT_EQ(matchAddressList(c.address, c.list), c.want) << c.address;
        EXPECT_EQ(lists.denyListHoldsAddress(c.address), c.want) << c.address;
        EXPECT_EQ(lists.allowListHoldsAddress(c.address), c.want) << c.address;
    }
}

// Host names match the user's domain entries whatever the letter case of either; process names keep theirs.
TEST(UserLists, DomainEntriesMatchHostsInAnyLetterCase) {
    auto snapshot = std::make_shared<AgentDefaultsSnapshot>();
    snapshot->domainBlackList = {"Evil.Example.TEST", "203.0.113.9"};
    snapshot->wildcardDomainBlackList = {".Tracker.EXAMPLE", "caf\xC3\xA9.example"};
    snapshot->domainWhiteList = {"NEWS.example"};
    snapshot->wildcardDomainWhiteList = {".Cdn.Example"};
    snapshot->processBlackList = {"Miner"};
    const UserLists lists(snapshot);
    for (const char* host : {"evil.example.test", "EVIL.EXAMPLE.TEST", "Evil.Example.TEST"}) {
        EXPECT_TRUE(lists.denyListHolds(host)) << host;
    }
    for (const char* host : {"a.tracker.example", "A.TRACKER.EXAMPLE", "CAF\xC3\xA9.EXAMPLE"}) {
        EXPECT_TRUE(lists.denyWildcardMatches(host)) << host;
    }
    EXPECT_TRUE(lists.allowListHolds("news.EXAMPLE"));
    EXPECT_TRUE(lists.allowWildcardMatches("IMG.cdn.example"));
    EXPECT_EQ(lists.denyListHoldsAddress("203.0.113.9"), AddressListMatch::address);
    EXPECT_FALSE(lists.denyListHolds("other.example"));
    EXPECT_TRUE(lists.processDenied("Miner"));
    EXPECT_FALSE(lists.processDenied("miner")) << "process names keep their case";
    EXPECT_EQ(snapshot->domainBlackList.front(), "Evil.Example.TEST") << "the stored entry keeps its case";
}

std::shared_ptr<const AgentDefaultsSnapshot> denying(const std::string& host) {
    auto s = std::make_shared<AgentDefaultsSnapshot>();
    s->domainBlackList = {host};
    return s;
}

TEST(UserLists, IndexFollowsTheSnapshot) {
    std::shared_ptr<const AgentDefaultsSnapshot> current = denying("a.example");
    UserListsSource source([&] { return current; });
    const auto a = source.current();
    EXPECT_EQ(source.current(), a); // built once per snapshot
    EXPECT_TRUE(a->denyListHolds("a.example"));
    current = denying("b.example");
    const auto b = source.current();
    EXPECT_NE(b, a);
    EXPECT_FALSE(b->denyListHolds("a.example"));
    EXPECT_TRUE(b->denyListHolds("b.example"));
    // No source at all reads as empty lists.
    UserListsSource none(AgentSettingsSource{});
    EXPECT_FALSE(none.current()->denyListHolds("b.example"));
}

} // namespace
} // namespace tw
