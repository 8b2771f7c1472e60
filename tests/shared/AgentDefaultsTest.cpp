/*
 * Drives AgentDefaults through a settings suite in a temporary directory and checks what its
 * snapshot holds. A test writes JSON text under keys such as WhiteListPrefs, constructs
 * AgentDefaults or calls loadDefaults, then compares the lists, feature map and restrictions. Two
 * kinds of bad input are kept apart: text that does not decode leaves the previous value standing,
 * while a bad row in a readable array costs that row alone. Another test reloads against four
 * reading threads, and the last covers SharedDefaults, which reads from two suites.
 */
#include "shared/AgentDefaults.h"
#include "shared/SharedDefaults.h"

#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tw;

namespace {

class AgentDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override { m_suite = platform::DefaultsSuite::openFile(m_dir.path() / "suite.json"); }

    test::TempDir m_dir{"tw-agentdefaults"};
    std::shared_ptr<platform::DefaultsSuite> m_suite;
    testsupport::LogCapture m_log;
};

// Reads as the single entry Advertising = true: cloudValue true with localValue false counts as
// on, and gateway_setting has no ThreatType to be stored under.
constexpr const char* kAdvertOnly = R"([{"key":"advertising","cloudValue":true,"localValue":false},)"
                                    R"({"key":"gateway_setting","cloudValue":false,"localValue":true}])";

} // namespace

TEST_F(AgentDefaultsTest, ReadsListsByTypeAndSplitsWildcards) {
    // Eight rows give five domain entries, in row order: Finder has type macos and goes to the
    // process list, the ios row goes to neither list, and the last row has no domain.
    m_suite->set("WhiteListPrefs", R"([{"domain":"*.ads.example","type":"domain","managed":false,"title":""},)"
                                   R"({"domain":"Finder","type":"macos","managed":true,"title":"x"},)"
                                   R"({"domain":"phone.example","type":"ios","managed":false,"title":""},)"
                                   R"({"domain":"2001:DB8::1","type":"domain","managed":false,"title":""},)"
                                   R"({"domain":"10.1.2.0/24","type":"domain","managed":false,"title":""},)"
                                   R"({"domain":"*news.example","type":"domain","managed":false,"title":""},)"
                                   R"({"domain":"*.","type":"domain","managed":false,"title":""},)"
                                   R"({"type":"domain"}])");
    m_suite->set("BlackListPrefs", R"([{"domain":"evil","type":"macos","managed":false,"title":""}])");
    m_suite->set("geo_block_prefs", R"([{"code":"ru","country":"Russia","managed":true},{"country":"x"}])");
    m_suite->set("appSettings", kAdvertOnly);
    m_suite->set("restrictionSettings", R"({"training":true,"geographyLock":false,"allowLock":true,"denyLock":false})");
    AgentDefaults defaults(m_suite);
    auto s = defaults.snapshot();
    EXPECT_EQ(s->domainWhiteList, (std::vector<std::string>{"*.ads.example", "2001:0db8:0000:0000:0000:0000:0000:0001",
                                                            "10.1.2.0/24", "*news.example", "*."}));
    // Patterns stay in the full list and appear here without their leading star and dot:
    // *.ads.example gives ads.example. The entry *. would leave nothing, so it adds no wildcard.
    EXPECT_EQ(s->wildcardDomainWhiteList, (std::vector<std::string>{"ads.example", "news.example"}));
    EXPECT_EQ(s->processWhiteList, std::vector<std::string>{"Finder"});
    EXPECT_TRUE(s->domainBlackList.empty());
    EXPECT_EQ(s->processBlackList, std::vector<std::string>{"evil"});
    EXPECT_EQ(s->BlockedCountryCodes, std::vector<std::string>{"ru"});
    EXPECT_EQ(s->appSettings, (std::map<ThreatType, bool>{{ThreatType::Advertising, true}}));
    ASSERT_TRUE(s->restrictions);
    EXPECT_TRUE(s->restrictions->training);
    EXPECT_TRUE(s->restrictions->allowLock);
}

// Entries are compared as names from DNS answers are read: white space around them and a final dot go, as
// does the mapped form of an IPv4 address; the /24 form and patterns of nothing but wildcards keep theirs.
TEST_F(AgentDefaultsTest, DomainEntriesTakeTheFormNamesHaveInDnsAnswers) {
    // entry is pasted into JSON text without escaping, so a control character has to be given as a
    // JSON escape and a quote would end the string early.
    struct Case {
        const char* entry;
        const char* want;
    };
    // At most one final dot goes, so two-dots.example.. keeps one of its two. In 10.1.2. the dot
    // is part of a /24 range and must stay.
    const Case cases[] = {
        {"trail.example.", "trail.example"},
        {" spaced.example", "spaced.example"},
        {"\\ttabbed.example.\\n", "tabbed.example"}, // JSON escapes: a tab and a line feed
        {"Upper.Example.", "Upper.Example"},
        {"two-dots.example..", "two-dots.example."},
        {"10.1.2.", "10.1.2."},
        {" 10.0.0.0/8 ", "10.0.0.0/8"},
        {"::ffff:203.0.113.72", "203.0.113.72"},
        {"*.", "*."},
        {".", "."},
        {"*.news.example.", "*.news.example"},
    };
    std::string rows = "[";
    for (const Case& c : cases) {
        rows += std::string(rows.size() > 1 ? "," : "") + R"({"domain":")" + c.entry +
                R"(","type":"domain","managed":false,"title":""})";
    }
    rows += R"(,{"domain":"   ","type":"domain","managed":false,"title":""}])"; // names nothing: left out
    m_suite->set("BlackListPrefs", rows);
    AgentDefaults defaults(m_suite);
    auto s = defaults.snapshot();
    // Twelve rows were stored for eleven cases, so equal sizes also show that the blank row was
    // dropped. The check is fatal because the loop indexes the list by case number.
    ASSERT_EQ(s->domainBlackList.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(s->domainBlackList[i], cases[i].want) << "'" << cases[i].entry << "'";
    }
    EXPECT_EQ(s->wildcardDomainBlackList, std::vector<std::string>{"news.example"});
    // What the suite holds stays as typed.
    EXPECT_EQ(m_suite->string("BlackListPrefs"), rows);
}

// One key at a time is given a bad value and reloaded on the same object; what the constructor
// read from the good values must survive.
TEST_F(AgentDefaultsTest, AFailedReadingKeepsThePreviousValue) {
    m_suite->set("appSettings", kAdvertOnly);
    m_suite->set("restrictionSettings",
                 R"({"training":true,"geographyLock":false,"allowLock":false,"denyLock":false})");
    m_suite->set("WhiteListPrefs", R"([{"domain":"a.example","type":"domain","managed":false,"title":""}])");
    AgentDefaults defaults(m_suite);

    struct Case {
        const char* name;
        const char* key;
        std::string value;
        const char* logLine;
    };
    // In the first case the readable advertising entry is off in both values, yet the expected map
    // still has it on: one unknown key rejects the whole text, not just its own entry.
    std::vector<Case> cases = {
        {"unknown feature", "appSettings",
         R"([{"key":"advertising","cloudValue":false,"localValue":false},)"
         R"({"key":"from_a_newer_version","cloudValue":true,"localValue":true}])",
         nullptr},
        {"settings not json", "appSettings", "{", "Error decoding settings JSON under appSettings: "},
        {"restriction missing a flag", "restrictionSettings", R"({"training":false})",
         "Error decoding restrictions json under restrictionSettings: "},
        {"list not json", "WhiteListPrefs", "[{", "Failed to decode json data under WhiteListPrefs: "},
        {"list of one object", "WhiteListPrefs", R"({"domain":"b.example","type":"domain"})",
         "Failed to decode json data under WhiteListPrefs: "},
        {"list not utf-8", "WhiteListPrefs", std::string("[\"\xff\"]"),
         "Error: Cannot convert json string to data under WhiteListPrefs"},
    };
    for (const auto& c : cases) {
        // Two list cases expect the same opening words, so a line left from the earlier one would
        // let the later one pass.
        m_log.clear();
        m_suite->set(c.key, c.value);
        defaults.loadDefaults();
        auto s = defaults.snapshot();
        EXPECT_EQ(s->appSettings, (std::map<ThreatType, bool>{{ThreatType::Advertising, true}})) << c.name;
        EXPECT_TRUE(s->restrictions && s->restrictions->training) << c.name;
        EXPECT_EQ(s->domainWhiteList, std::vector<std::string>{"a.example"}) << c.name;
        if (c.logLine) {
            bool found = false;
            for (const auto& line : m_log.lines())
                found = found || line.starts_with(c.logLine);
            EXPECT_TRUE(found) << c.name << ": no log line starting with " << c.logLine;
        }
        // After this the key is absent. Later cases still expect the old appSettings and
        // restrictions, so a missing key also keeps the previous value.
        m_suite->remove(c.key);
    }
}

// An array is read row by row, whether stored as JSON text or as an array value. Failed rows are
// logged by their index, counted from 0.
TEST_F(AgentDefaultsTest, ARowThatCannotBeReadCostsThatRowOnly) {
    using platform::PropertyArray;
    using platform::PropertyDictionary;
    using platform::PropertyValue;
    auto row = [](const char* domain, const char* type) {
        return PropertyValue(PropertyDictionary{{"domain", domain}, {"type", type}, {"managed", false}, {"title", ""}});
    };
    struct Case {
        const char* name;
        PropertyValue stored;
        std::vector<std::string> skipped; // the log lines of the rows left out
    };
    // In the second case row 7 has a domain but no type. It lands in neither list and no log line
    // is expected for it, unlike row 3, whose type is there but is not text.
    const Case cases[] = {
        {"a bare string among good rows",
         R"(["bad.example",{"domain":"deny.example","type":"domain","managed":false,"title":""},)"
         R"({"domain":"198.51.100.4/30","type":"domain","managed":false,"title":""},)"
         R"({"domain":"tool","type":"macos","managed":false,"title":""}])",
         {"Agent: Skipping row 0 of BlackListPrefs: it is not an object"}},
        {"rows of the wrong kinds",
         R"([{"domain":"deny.example","type":"domain"},{"domain":7,"type":"domain"},{"type":"domain"},)"
         R"({"domain":"odd.example","type":["domain"]},null,{"domain":"198.51.100.4/30","type":"domain"},)"
         R"({"domain":"tool","type":"macos"},{"domain":"typeless.example"}])",
         {"Agent: Skipping row 1 of BlackListPrefs: it has no \"domain\" text",
          "Agent: Skipping row 2 of BlackListPrefs: it has no \"domain\" text",
          "Agent: Skipping row 3 of BlackListPrefs: its \"type\" is not text",
          "Agent: Skipping row 4 of BlackListPrefs: it is not an object"}},
        {"stored as an array value rather than its text",
         PropertyArray{row("deny.example", "domain"), PropertyValue(std::int64_t{3}), row("198.51.100.4/30", "domain"),
                       row("tool", "macos")},
         {"Agent: Skipping row 1 of BlackListPrefs: it is not an object"}},
    };
    for (const auto& c : cases) {
        m_log.clear();
        m_suite->set("BlackListPrefs", c.stored);
        m_suite->set("geo_block_prefs", R"([{"code":"ru","country":"Russia","managed":false},"cn",{"code":"ir"}])");
        // A new object for each case, since a reused one could pass on values kept from the case
        // before.
        AgentDefaults defaults(m_suite);
        auto s = defaults.snapshot();
        EXPECT_EQ(s->domainBlackList, (std::vector<std::string>{"deny.example", "198.51.100.4/30"})) << c.name;
        EXPECT_EQ(s->processBlackList, std::vector<std::string>{"tool"}) << c.name;
        EXPECT_EQ(s->BlockedCountryCodes, (std::vector<std::string>{"ru", "ir"})) << c.name;
        EXPECT_EQ(m_log.startingWith("Agent: Skipping row "), [&] {
            auto want = c.skipped;
            want.push_back("Agent: Skipping row 1 of geo_block_prefs: it is not an object");
            return want;
        }()) << c.name;
    }
}

// An empty array is a good reading of no rows, so it must clear both the list and the wildcards
// derived from it, where undecodable text would keep them.
TEST_F(AgentDefaultsTest, EmptyArrayEmptiesTheLists) {
    m_suite->set("WhiteListPrefs", R"([{"domain":"*.a.example","type":"domain","managed":false,"title":""}])");
    AgentDefaults defaults(m_suite);
    ASSERT_EQ(defaults.snapshot()->wildcardDomainWhiteList.size(), 1u);
    m_suite->set("WhiteListPrefs", "[]");
    defaults.loadDefaults();
    EXPECT_TRUE(defaults.snapshot()->domainWhiteList.empty());
    EXPECT_TRUE(defaults.snapshot()->wildcardDomainWhiteList.empty());
}

// With a null suite both the constructor and set have to return normally, and snapshot still has
// to give an object that can be read.
TEST_F(AgentDefaultsTest, WithoutASuiteEverythingStaysEmpty) {
    AgentDefaults defaults(nullptr);
    defaults.set("WhiteListPrefs", "[]");
    auto s = defaults.snapshot();
    EXPECT_TRUE(s->domainWhiteList.empty());
    EXPECT_FALSE(s->restrictions);
}

// A reader that saw one new list beside one old one would find different sizes or different tags,
// and would count it in mixed.
TEST_F(AgentDefaultsTest, ReadersSeeWholeSnapshotsWhileReloading) {
    // Two versions of the suite whose allow and deny lists belong together.
    auto rows = [](const std::string& host, int n) {
        std::string out = "[";
        for (int i = 0; i < n; ++i)
            out += std::string(i ? "," : "") + R"({"domain":")" + host + std::to_string(i) +
                   R"(","type":"domain","managed":false,"title":""})";
        return out + "]";
    };
    AgentDefaults defaults(m_suite);
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            while (!stop) {
                // Both lists have to come from this one pointer; a second call could return a
                // later reload and count a false mismatch.
                auto s = defaults.snapshot();
                if (s->domainWhiteList.size() != s->domainBlackList.size()) ++mixed;
                // Cuts at the first hyphen, so even-a0 and even-d0 both become even.
                auto tag = [](const std::string& e) { return e.substr(0, e.find('-')); };
                if (!s->domainWhiteList.empty() && tag(s->domainWhiteList[0]) != tag(s->domainBlackList[0])) ++mixed;
            }
        });
    for (int i = 0; i < 60; ++i) {
        std::string tag = (i % 2) ? "odd" : "even";
        // Sizes run from 1 to 7 and the tag alternates, so neighbouring versions differ in both: i
        // = 6 gives even with 7 rows, i = 7 gives odd with 1.
        int n = 1 + i % 7;
        m_suite->update({{"WhiteListPrefs", rows(tag + "-a", n)}, {"BlackListPrefs", rows(tag + "-d", n)}}, {});
        defaults.loadDefaults();
    }
    // Has to come before the joins, as the readers loop until they see it.
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(mixed.load(), 0);
}

// Strings and dates come from the first suite and flags from the second. Absent values read as an
// empty string, a dash and false.
TEST(SharedDefaultsTest, ReadsTextsDatesAndFlags) {
    test::TempDir dir("tw-shareddefaults");
    auto group = platform::DefaultsSuite::openFile(dir.path() / "group.json");
    auto standard = platform::DefaultsSuite::openFile(dir.path() / "standard.json");
    SharedDefaults defaults(group, standard);
    EXPECT_EQ(defaults.getGroupString("absent"), "");
    EXPECT_EQ(defaults.rulesUpdated(), "-");
    EXPECT_FALSE(defaults.getStandardBool("LaunchLogin"));
    group->set("n", std::int64_t{12});
    group->set("lastUpdatedRules", platform::Date{1733961600}); // 12 December 2024, midday in most zones
    standard->set("LaunchLogin", true);
    EXPECT_EQ(defaults.getGroupString("n"), "12");
    EXPECT_NE(defaults.rulesUpdated().find("2024"), std::string::npos) << defaults.rulesUpdated();
    EXPECT_TRUE(defaults.getStandardBool("LaunchLogin"));
    EXPECT_EQ(SharedDefaults::groupName("com.tarnwick.macos.agent"), "Q3VN8KT2XW.com.tarnwick.macos.agent");
}
