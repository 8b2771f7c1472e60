/*
 * Runs AgentGeoRules against a defaults suite kept in a JSON file inside a temporary directory. A
 * test stores a text, constructs the rules, which load that text in their constructor, and
 * compares the rows in memory with the rows in the suite. Rows are either local or managed;
 * applyCloudRegions exchanges the managed ones and writes the result back, whereas loading stored
 * rows leaves the text untouched. The last test runs loads and console updates from two threads at
 * once.
 */
#include "com_tarnwick_macos_agent_filter/filter/AgentGeoRules.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tw;
using tw::testsupport::LogCapture;

namespace {

// Reduces a rule to the two values the tests compare. The defaulted equality lets whole vectors of
// rows go into a single EXPECT_EQ.
struct Row {
    std::string code;
    RuleSource source;
    bool operator==(const Row&) const = default;
};

// GoogleTest finds this operator through Row's namespace and prints failing rows as code and
// source instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Row& r) {
    return out << r.code << "/" << name(r.source);
}

class AgentGeoRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        suite = platform::DefaultsSuite::openFile(dir.path() / "suite.json");
        // A fatal failure in SetUp keeps the test body from running, so the tests may use suite
        // without a null check.
        ASSERT_TRUE(suite);
    }

    // ASSERT needs a function that returns void, and on failure it leaves just this helper; the
    // calling test goes on with its failure recorded.
    void store(const std::string& text) { ASSERT_TRUE(suite->set(AgentGeoRules::sharedDefaultName, text)); }

    // Also checks that each map key equals the code inside its rule, since the two are kept
    // separately and could disagree. Rows come out in the order of the map, which the expected
    // lists rely on.
    static std::vector<Row> rows(const AgentGeoRules& rules) {
        std::vector<Row> out;
        for (const auto& [code, rule] : rules.items()) {
            EXPECT_EQ(code, rule.isoCode);
            out.push_back({rule.isoCode, rule.source});
        }
        return out;
    }

    /// The stored rows as (code, managed) in stored order; nothing when no string is stored.
    std::optional<std::vector<std::pair<std::string, bool>>> storedRows() {
        auto text = suite->string(AgentGeoRules::sharedDefaultName);
        // No stored string and a stored empty list are different results: nullopt here, an empty
        // vector for "[]". The tests on console updates depend on telling them apart.
        if (!text) return std::nullopt;
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& row : nlohmann::json::parse(*text))
            out.emplace_back(row["code"].get<std::string>(), row["managed"].get<bool>());
        return out;
    }

    // Declared before suite, so it is destroyed after it: the suite is released while its
    // directory still exists.
    test::TempDir dir{"tarnwick-georules"};
    std::shared_ptr<platform::DefaultsSuite> suite;
};

using Stored = std::vector<std::pair<std::string, bool>>;

} // namespace

TEST_F(AgentGeoRulesTest, AnEmptyStoredTextGivesTheDefaultBlocksAndStoresThem) {
    store("");
    LogCapture log;
    AgentGeoRules rules(suite);
    EXPECT_TRUE(log.contains("Agent: Adding default Geo Blocks"));
    EXPECT_EQ(rows(rules), (std::vector<Row>{{"cn", RuleSource::localSetting},
                                             {"ir", RuleSource::localSetting},
                                             {"kp", RuleSource::localSetting},
                                             {"ru", RuleSource::localSetting},
                                             {"ua", RuleSource::localSetting}}));
    // The default rows are stored as not managed, which means that a later console list can't
    // remove them.
    EXPECT_EQ(storedRows(), (Stored{{"cn", false}, {"ir", false}, {"kp", false}, {"ru", false}, {"ua", false}}));
    auto stored = nlohmann::json::parse(*suite->string(AgentGeoRules::sharedDefaultName));
    EXPECT_EQ(stored[0]["country"], "China");
}

TEST_F(AgentGeoRulesTest, NoStoredValueGivesNothingAndWritesNothing) {
    LogCapture log;
    AgentGeoRules rules(suite);
    EXPECT_TRUE(rules.items().empty());
    EXPECT_FALSE(suite->object(AgentGeoRules::sharedDefaultName));
    EXPECT_TRUE(log.contains("Agent: No JSON settings string returned"));
}

TEST_F(AgentGeoRulesTest, LoadReadsTheWellFormedRows) {
    struct Case {
        const char* name;
        std::string stored;
        std::vector<Row> want;
        const char* wantLine;
    };
    // Codes are compared in lower case, so "DE" loads as "de" and "FR" meets "fr". When a code
    // appears twice, the local row wins in either order. A bad object costs only its own row, but
    // an element that is no object, like the 3, discards the whole list, including the valid "fr"
    // before it.
    Case cases[] = {
        {"managed DE",
         R"([{"code":"DE","country":"x","managed":true}])",
         {{"de", RuleSource::managedSetting}},
         nullptr},
        {"rows without managed or code, or empty, are skipped",
         R"([{"code":"fr"},{"managed":true},{},{"code":5,"managed":false},{"code":"it","managed":"yes"},
            {"code":"es","managed":false}])",
         {{"es", RuleSource::localSetting}},
         nullptr},
        {"UK is refused",
         R"([{"code":"UK","managed":false},{"code":"gb","managed":false}])",
         {{"gb", RuleSource::localSetting}},
         "Agent: Invalid ISO code"},
        {"a later row replaces an earlier managed one",
         R"([{"code":"fr","managed":true},{"code":"FR","managed":false}])",
         {{"fr", RuleSource::localSetting}},
         nullptr},
        {"an earlier local row stays",
         R"([{"code":"fr","managed":false},{"code":"fr","managed":true}])",
         {{"fr", RuleSource::localSetting}},
         nullptr},
        {"not JSON", "[{", {}, "Agent: Error decoding Geo Json: "},
        {"not an array of objects", R"([{"code":"fr","managed":false}, 3])", {}, nullptr},
        {"an empty array", "[]", {}, nullptr},
    };
    for (const auto& c : cases) {
        store(c.stored);
        // The capture has to exist before the rules do, because loading, with its log lines,
        // happens in their constructor.
        LogCapture log;
        AgentGeoRules rules(suite);
        EXPECT_EQ(rows(rules), c.want) << c.name;
        if (c.wantLine) {
            EXPECT_EQ(log.startingWith(c.wantLine).size(), 1u) << c.name;
        }
        EXPECT_EQ(suite->string(AgentGeoRules::sharedDefaultName), c.stored) << c.name << ": loading never writes";
    }
    // This row has no country, yet "Germany" comes out: the name is derived from the code.
    store(R"([{"code":"DE","managed":true}])");
    AgentGeoRules rules(suite);
    EXPECT_EQ(rules.items().at("de").country, "Germany");
}

TEST_F(AgentGeoRulesTest, TheConsoleListReplacesTheManagedEntriesOnly) {
    store(R"([{"code":"cn","country":"China","managed":false},{"code":"ru","country":"Russia","managed":true}])");
    AgentGeoRules rules(suite);
    // "ru" was managed and is missing from the new list, so it goes; "FR" arrives in lower case as
    // managed. "cn" is on the list too but stays local, so a console list does not take over a
    // country that was blocked locally.
    rules.applyCloudRegions({"FR", "cn"});
    EXPECT_EQ(rows(rules), (std::vector<Row>{{"cn", RuleSource::localSetting}, {"fr", RuleSource::managedSetting}}));
    EXPECT_EQ(storedRows(), (Stored{{"cn", false}, {"fr", true}}));
    EXPECT_EQ(rules.items().at("fr").country, "France");

    // "uk" is refused just as it is in loading, and the rest of the list is still applied: "fr"
    // leaves and "de" takes its place.
    rules.applyCloudRegions({"uk", "de"});
    EXPECT_EQ(rows(rules), (std::vector<Row>{{"cn", RuleSource::localSetting}, {"de", RuleSource::managedSetting}}));
}

TEST_F(AgentGeoRulesTest, AnEmptyConsoleListUnblocksEveryManagedCountry) {
    store(R"([{"code":"ru","country":"Russia","managed":true},{"code":"fr","country":"France","managed":true}])");
    AgentGeoRules rules(suite);
    rules.applyCloudRegions({});
    EXPECT_TRUE(rules.items().empty());
    // Stored as an empty list, so that the geofence and the app stop blocking what the console removed.
    EXPECT_EQ(storedRows(), Stored{});
    EXPECT_EQ(suite->string(AgentGeoRules::sharedDefaultName), "[]");
    // Loading "[]" must leave the list empty and not bring the default blocks back; otherwise the
    // removal would be undone at the next start.
    AgentGeoRules reloaded(suite);
    EXPECT_TRUE(reloaded.items().empty());
}

TEST_F(AgentGeoRulesTest, PushesAndConsoleSyncsAtOnceLeaveAConsistentList) {
    store(R"([{"code":"cn","country":"China","managed":false}])");
    AgentGeoRules rules(suite);
    std::thread pushes([&] {
        for (int i = 0; i < 50; ++i)
            rules.loadGeoRules();
    });
    std::thread syncs([&] {
        // Alternates between two lists that both hold "cn", so each finished update leaves two
        // rows, "cn" and one of "fr" or "de". Three rows would mean that a load and an update had
        // mixed their results.
        for (int i = 0; i < 50; ++i)
            rules.applyCloudRegions({i % 2 ? "fr" : "de", "cn"});
    });
    pushes.join();
    syncs.join();
    auto items = rules.items();
    ASSERT_TRUE(items.contains("cn"));
    EXPECT_EQ(items.at("cn").source, RuleSource::localSetting);
    // Loads once more from the suite after both threads have ended, so the count below is that of
    // the stored list too.
    rules.loadGeoRules();
    EXPECT_EQ(rows(rules).size(), 2u) << "the stored list and the one in memory agree";
}
