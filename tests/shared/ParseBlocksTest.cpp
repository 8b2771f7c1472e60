/*
 * Runs block lists through XMLParser with a ParseBlocks root as delegate, then compares the groups
 * collected under that root. The root must outlive the parse, as the results are read from it
 * afterwards, even when parse() has failed.
 */
#include "shared/ParseBlocks.h"

#include "tests/shared/RulesFixtures.h"

#include <gtest/gtest.h>

using namespace tw;
using Strings = std::vector<std::string>;

namespace {

// Groups are held through pointers, so comparing them directly would compare addresses. Copying
// each id and its entries into pairs lets a whole result be checked in one step, order included.
std::vector<std::pair<std::string, Strings>> groupsOf(const ParseBlocks& root) {
    std::vector<std::pair<std::string, Strings>> out;
    for (const auto& g : root.groups)
        out.emplace_back(g->groupId, g->ips);
    return out;
}

} // namespace

TEST(ParseBlocks, FixtureWithEveryQuirk) {
    std::string xml = test::readRulesData("fixtures/blocks-quirks.xml");
    ParseBlocks root;
    XMLParser parser(xml);
    parser.setDelegate(&root);
    ASSERT_TRUE(parser.parse()) << parser.errorDescription();

    std::vector<std::pair<std::string, Strings>> want = {
        {"botnet",
         {
             "192.0.2.1/32",
             "198.51.100.7/32", // blank lines and spaces trimmed
             "",                // an empty element gives an empty entry
             "203.0.113.0/24",  // no-break, ideographic and line-separator spaces trimmed too
             "192.0.2.9/32",    // loose text before the element is not glued on
             "192.0.2.10/32",   // inside an unknown wrapper
             "192.0.2.11/32",   // CDATA is character data
             "2001:db8::1",     // character references are resolved
             "192.0.2.12/32",   // duplicates kept
             "192.0.2.12/32",
         }},
        {"", {"198.51.100.0/24"}},
        {"Malware", {}},
    };
    EXPECT_EQ(groupsOf(root), want);
    // Block groups carry addresses and no host names, and each points back to the root that owns
    // the list.
    for (const auto& g : root.groups) {
        EXPECT_TRUE(g->hostname.empty());
        EXPECT_EQ(g->parent, &root);
    }
}

TEST(ParseBlocks, SampleRules) {
    ParseBlocks root;
    std::string xml = test::readRulesData("tarnwick_blocks.xml");
    XMLParser parser(xml);
    parser.setDelegate(&root);
    ASSERT_TRUE(parser.parse()) << parser.errorDescription();
    std::vector<std::pair<std::string, Strings>> want = {
        {"drop", {"192.0.2.0/25", "2001:db8:bad::/48"}},
        {"botnet", {"198.51.100.66/32", "198.51.100.128/26", "2001:db8::b07"}},
        {"anon", {"203.0.113.0/28"}},
    };
    EXPECT_EQ(groupsOf(root), want);
}

TEST(ParseBlocks, DocumentBrokenHalfWayKeepsWhatCameBefore) {
    ParseBlocks root;
    std::string xml = test::readRulesData("fixtures/blocks-truncated.xml");
    XMLParser parser(xml);
    parser.setDelegate(&root);
    EXPECT_FALSE(parser.parse());
    // The reported line belongs to the fixture's layout, so adding or removing lines before the
    // break changes it.
    EXPECT_EQ(parser.errorLine(), 9u);
    std::vector<std::pair<std::string, Strings>> want = {
        {"drop", {"192.0.2.1/32", "192.0.2.2/32"}},
        {"botnet", {"198.51.100.1/32"}},
    };
    EXPECT_EQ(groupsOf(root), want);
}

TEST(ParseBlocks, ManyEntriesAcrossInputChunks) {
    // Large enough to reach expat in several pieces, with multi-byte characters on the way.
    std::string xml = "<blocks><group id=\"drop\">";
    // This makes well over a megabyte of text. The addresses repeat every 256 entries and must all
    // be kept, while the title text must not end up in them.
    for (int i = 0; i < 30000; ++i)
        xml += "<title>é</title>\n<ip> 192.0.2." + std::to_string(i % 256) + "/32 </ip>\n";
    xml += "</group></blocks>";
    ParseBlocks root;
    XMLParser parser(xml);
    parser.setDelegate(&root);
    ASSERT_TRUE(parser.parse()) << parser.errorDescription();
    // The sizes are asserted first because the lines below index into the lists.
    ASSERT_EQ(root.groups.size(), 1u);
    ASSERT_EQ(root.groups[0]->ips.size(), 30000u);
    // The last entry has i = 29999, and 29999 % 256 is 47.
    EXPECT_EQ(root.groups[0]->ips[29999], "192.0.2.47/32");
}
