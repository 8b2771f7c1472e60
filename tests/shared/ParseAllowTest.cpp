/*
 * Feeds allow lists through XMLParser with a ParseAllow as delegate and checks the addresses it
 * collects in ips.
 */
#include "shared/ParseAllow.h"

#include "tests/shared/RulesFixtures.h"

#include <gtest/gtest.h>

using namespace tw;
using Strings = std::vector<std::string>;

TEST(ParseAllow, FixturesGiveTheirEntriesInDocumentOrder) {
    struct Case {
        const char* file;
        Strings want;
    };
    // Entries are kept as text, not validated: the empty one stays, and so does an address without
    // a prefix length.
    Case cases[] = {
        {"tarnwick_allow.xml", {"192.0.2.200/32", "203.0.113.100/32", "2001:db8:feed::/48"}},
        {"fixtures/allow-quirks.xml",
         {"192.0.2.1/32", "198.51.100.2/32", "", "203.0.113.3/32", "2001:db8::4", "192.0.2.5/32"}},
    };
    for (const auto& c : cases) {
        std::string xml = test::readRulesData(c.file);
        ParseAllow root;
        XMLParser parser(xml);
        parser.setDelegate(&root);
        EXPECT_TRUE(parser.parse()) << c.file << ": " << parser.errorDescription();
        EXPECT_EQ(root.ips, c.want) << c.file;
    }
}

TEST(ParseAllow, BrokenDocumentKeepsEarlierEntries) {
    // The third ip element is never closed, so the mismatched end tag fails the parse before its
    // address is added.
    std::string xml = "<allow><ip>192.0.2.1/32</ip><ip>192.0.2.2/32</ip><ip>192.0.2.3</allow>";
    ParseAllow root;
    XMLParser parser(xml);
    parser.setDelegate(&root);
    EXPECT_FALSE(parser.parse());
    EXPECT_EQ(root.ips, (Strings{"192.0.2.1/32", "192.0.2.2/32"}));
}
