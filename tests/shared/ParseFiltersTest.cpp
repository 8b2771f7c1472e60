#include "shared/ParseFilters.h"

#include "tests/shared/RulesFixtures.h"

#include <gtest/gtest.h>

using namespace tw;

namespace {

struct WantOption {
    std::string optionId;
    bool defaultValue;
    bool wildcard;
    std::vector<std::string> hostname;
};

struct WantGroup {
    std::string groupId;
    std::vector<WantOption> options;
};

void expectGroups(const ParseFilters& root, const std::vector<WantGroup>& want) {
    ASSERT_EQ(root.groups.size(), want.size());
    for (std::size_t g = 0; g < want.size(); ++g) {
        const FiltersGroup& group = *root.groups[g];
        EXPECT_EQ(group.groupId, want[g].groupId) << "group " << g;
        EXPECT_TRUE(group.hostname.empty()) << "group " << g;
        ASSERT_EQ(group.options.size(), want[g].options.size()) << "group " << want[g].groupId;
        for (std::size_t o = 0; o < want[g].options.size(); ++o) {
            const ParseOptions& option = *group.options[o];
            const WantOption& w = want[g].options[o];
            EXPECT_EQ(option.optionId, w.optionId) << want[g].groupId;
            EXPECT_EQ(option.defaultValue, w.defaultValue) << w.optionId;
            EXPECT_EQ(option.wildcard, w.wildcard) << w.optionId;
            EXPECT_EQ(option.hostname, w.hostname) << w.optionId;
            EXPECT_EQ(option.myParent, &group) << w.optionId;
        }
    }
}

} // namespace

TEST(ParseFilters, FixtureWithEveryQuirk) {
    std::string xml = test::readRulesData("fixtures/filters-quirks.xml");
    ParseFilters root;
    XMLParser parser(xml);
    parser.setDelegate(&root);
    ASSERT_TRUE(parser.parse()) << parser.errorDescription();

    expectGroups(
        root,
        {
            {"advertising",
             {
                 // Duplicates kept, the pattern untrimmed, a host without "name" adds nothing, name="" adds "".
                 {"dupes", true, false, {"ads.example.com", "ads.example.com", " padded.example.com ", ""}},
                 // "True" is not "true".
                 {"caps", false, true, {"*.track.example.net"}},
                 // The option without "id" is skipped with its hosts.
                 {"digits", false, false, {"digits.example.com"}},
             }},
            // No "id" and no options.
            {"", {}},
            // An option opened inside an open option hands the parser back to the group: the inner option and
            // every host up to the outer option's end are lost; the next option is read again.
            {"nesting", {{"outer", false, false, {"outer.example.com"}}, {"next", false, false, {"next.example.com"}}}},
            // Only element names are compared, so a host inside an unknown wrapper still counts.
            {"deep", {{"wrapped", false, false, {"wrapped.example.com"}}}},
        });
    // The parser ends with the root as its delegate.
    EXPECT_EQ(parser.delegate(), &root);
}

TEST(ParseFilters, SampleRules) {
    std::string xml = test::readRulesData("tarnwick_filters.xml");
    ParseFilters root;
    XMLParser parser(xml);
    parser.setDelegate(&root);
    ASSERT_TRUE(parser.parse()) << parser.errorDescription();
    ASSERT_EQ(root.groups.size(), 5u);
    EXPECT_EQ(root.groups[0]->groupId, "advertising");
    ASSERT_EQ(root.groups[0]->options.size(), 2u);
    EXPECT_EQ(root.groups[0]->options[1]->hostname, (std::vector<std::string>{"ad?.example.org", "*.ads-cdn.test"}));
    EXPECT_TRUE(root.groups[0]->options[1]->wildcard);
    EXPECT_EQ(root.groups[4]->groupId, "geography");
}

TEST(ParseFilters, DocumentBrokenHalfWayKeepsWhatCameBefore) {
    std::string xml = test::readRulesData("tarnwick_filters.xml");
    xml.resize(xml.find("<host name=\"metrics.example.net\"/>") + 12); // cut inside a host element
    ParseFilters root;
    XMLParser parser(xml);
    parser.setDelegate(&root);
    EXPECT_FALSE(parser.parse());
    EXPECT_FALSE(parser.errorDescription().empty());
    ASSERT_EQ(root.groups.size(), 2u);
    EXPECT_EQ(root.groups[0]->options.size(), 2u);
    ASSERT_EQ(root.groups[1]->options.size(), 1u);
    EXPECT_EQ(root.groups[1]->options[0]->hostname, (std::vector<std::string>{"tracker.example.com"}));
}
