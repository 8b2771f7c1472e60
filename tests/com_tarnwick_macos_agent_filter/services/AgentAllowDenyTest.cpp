// The daemon's allow and deny stores over a real defaults suite.

#include "com_tarnwick_macos_agent_filter/services/AgentAllowDenyBase.h"
#include "shared/DefaultRules.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

using namespace tw;
using tw::platform::DefaultsSuite;
using tw::testsupport::LogCapture;
using Json = nlohmann::json;

namespace {

// Runs the allow and deny stores over a defaults suite kept in a file of a temporary directory.
// Tests write rows under WhiteListPrefs, make a store over the same suite and compare two views:
// the entries the store serves, read with itemState and find, and the rows it left in the suite,
// read with storedRows. The suite is the shared state, and making a store already reads it, so the
// rows have to be written first. Built-in entries show in the served view only.
class AgentAllowDenyTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_suite = DefaultsSuite::openFile(m_dir.path() / "group.json");
        ASSERT_TRUE(m_suite);
    }

    /// A store with one built-in domain and one built-in app.
    std::unique_ptr<AgentAllowDenyBase> store() {
        // The tests look bit.ly up as a domain entry and com.example.app as an ios entry. The last
        // list stays empty, so a state over an empty suite holds these two.
        return std::make_unique<AgentAllowDenyBase>(m_suite, "WhiteListPrefs", std::vector<std::string>{"bit.ly"},
                                                    std::vector<std::string>{"com.example.app"},
                                                    std::vector<std::string>{});
    }
    // A failed ASSERT_TRUE leaves only this helper, not the test that called it.
    void storeRows(const Json& rows) { ASSERT_TRUE(m_suite->set("WhiteListPrefs", rows.dump())); }
    /// The stored rows as a set of "domain|type|managed|title".
    std::set<std::string> storedRows() {
        // A missing key gives the same empty set as a stored "[]"; a test that must tell them
        // apart reads the suite's text itself.
        std::set<std::string> out;
        auto text = m_suite->string("WhiteListPrefs");
        if (!text) return out;
        // parse and at() throw on broken text or a missing member, so this helper suits only lists
        // whose rows all have the four members. The set also hides row order and duplicates.
        for (const auto& row : Json::parse(*text)) {
            out.insert(row.at("domain").get<std::string>() + "|" + row.at("type").get<std::string>() + "|" +
                       (row.at("managed").get<bool>() ? "managed" : "local") + "|" +
                       row.at("title").get<std::string>());
        }
        return out;
    }
    // The pointer leads into the state passed in and is valid only as long as that state. Calls
    // that pass s->itemState() directly therefore use the result within the same expression.
    static const BlockItem* find(const AgentAllowDenyBase::ItemState& state, RuleType type, const std::string& key) {
        auto it = state.find(RuleKey{type, key});
        return it == state.end() ? nullptr : &it->second;
    }

    // Declared before the suite, so the directory is removed only after the fixture has let go of
    // the suite.
    tw::test::TempDir m_dir{"tw-lists"};
    std::shared_ptr<DefaultsSuite> m_suite;
};

// The response carries no managed flag; applyManaged gives the entry that standing.
// managed("Tool", "macos") ends up stored as "Tool|macos|managed|console".
RuleResponse managed(std::string expression, std::string type = "domain") {
    RuleResponse r;
    r.expression = std::move(expression);
    r.type = std::move(type);
    r.title = "console";
    return r;
}

} // namespace

TEST_F(AgentAllowDenyTest, ReloadMergesBuiltInLocalAndManagedEntriesAndStoresNoBuiltIns) {
    storeRows(Json::array({
        {{"domain", "*.ads.example"}, {"type", "domain"}, {"managed", false}, {"title", "mine"}},
        {{"domain", "Finder"}, {"type", "macos"}, {"managed", true}, {"title", "console"}},
        {{"domain", "com.example.app"}, {"type", "ios"}, {"managed", false}, {"title", "also built in"}},
        {{"domain", "odd.example"}, {"type", "Domain"}, {"managed", false}, {"title", ""}},
    }));
    auto s = store();
    auto state = s->itemState();

    // The key drops one leading "*"; the entry keeps the expression as written.
    auto wildcard = find(state, RuleType::domain, ".ads.example");
    // ASSERT, because the pointer is dereferenced on the next lines.
    ASSERT_TRUE(wildcard);
    EXPECT_EQ(wildcard->expression, "*.ads.example");
    EXPECT_EQ(wildcard->source, RuleSource::localSetting);
    EXPECT_EQ(find(state, RuleType::macos, "Finder")->source, RuleSource::managedSetting);
    // A type that differs only in letter case names no kind.
    ASSERT_TRUE(find(state, RuleType::unspecified, "odd.example"));
    // A built-in app the user also added stays the user's.
    EXPECT_EQ(find(state, RuleType::ios, "com.example.app")->source, RuleSource::localSetting);
    EXPECT_EQ(find(state, RuleType::domain, "bit.ly")->source, RuleSource::defaultItem);

    // Making the store rewrote the list from its own reading: the type "Domain" has become
    // "unspecified", bit.ly is absent as a default item, and com.example.app is present only
    // because the user's row won over the built-in one.
    EXPECT_EQ(storedRows(),
              (std::set<std::string>{"*.ads.example|domain|local|mine", "Finder|macos|managed|console",
                                     "com.example.app|ios|local|also built in", "odd.example|unspecified|local|"}));
    // And it stays local after every reload.
    s->reload();
    // This reload reads the rows the store itself wrote, so local standing has to survive the
    // round trip through the suite.
    EXPECT_EQ(find(s->itemState(), RuleType::ios, "com.example.app")->source, RuleSource::localSetting);
}

TEST_F(AgentAllowDenyTest, ApplyManagedReplacesTheConsolesEntriesButNeverALocalOne) {
    storeRows(Json::array({
        {{"domain", "*.shared.example"}, {"type", "domain"}, {"managed", false}, {"title", "mine"}},
        {{"domain", "old.example"}, {"type", "domain"}, {"managed", true}, {"title", "console"}},
    }));
    auto s = store();
    // A managed entry without the "*" shares the local entry's key and does not replace it.
    s->applyManaged({managed(".shared.example"), managed("new.example"), managed("Tool", "macos")}, true);
    // old.example was managed and is not in the new list, so it is gone. ".shared.example" meets
    // the key that "*.shared.example" has after losing its "*", and the local row stays with its
    // own title.
    EXPECT_EQ(storedRows(),
              (std::set<std::string>{"*.shared.example|domain|local|mine", "new.example|domain|managed|console",
                                     "Tool|macos|managed|console"}));

    // An empty list with removeManaged removes every managed entry and keeps local and built-in ones.
    s->applyManaged({}, true);
    EXPECT_EQ(storedRows(), std::set<std::string>{"*.shared.example|domain|local|mine"});
    // storedRows cannot show a built-in entry, so the served state is asked instead.
    EXPECT_TRUE(find(s->itemState(), RuleType::domain, "bit.ly"));

    // Without removeManaged the earlier managed entries stay.
    s->applyManaged({managed("a.example")}, false);
    s->applyManaged({managed("b.example")}, false);
    // One local row plus a.example and b.example: the second call did not drop what the first one
    // added.
    EXPECT_EQ(storedRows().size(), 3u);
}

// Each update adds one entry to a list shared by all threads. If two updates could start from the
// same old list, the later write would lose the earlier entry and fewer than 8 * 8 = 64 rows would
// remain.
TEST_F(AgentAllowDenyTest, ConcurrentConsoleUpdatesAllLand) {
    auto s = store();
    constexpr int kThreads = 8, kEach = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run; the store is
        // captured by reference and outlives them through the join below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Thread and step number make every host different, such as h3-5.example, so the
                // set in storedRows merges none of them.
                s->applyManaged({managed("h" + std::to_string(t) + "-" + std::to_string(i) + ".example")}, false);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(storedRows().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(AgentAllowDenyTest, AnUnreadableStoredListIsKeptNotReplaced) {
    struct Case {
        const char* name;
        std::string text;
    };
    // The first text breaks off in the middle, the second is valid JSON but an object, and the
    // third holds the byte 0xff, which cannot occur in UTF-8.
    const Case cases[] = {
        {"not JSON", "[{\"domain\": \"mine.example\", "},
        {"not a list", R"({"domain":"mine.example"})"},
        {"not UTF-8", "[{\"domain\": \"mine\xff.example\"}]"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(m_suite->set("WhiteListPrefs", c.text));
        // The capture has to exist before the store, which reads the list while it is being made.
        LogCapture log;
        auto s = store();
        s->applyManaged({managed("console.example")}, true);

        // The text is unchanged byte for byte, although the update brought a new entry and asked
        // for managed ones to be removed.
        EXPECT_EQ(m_suite->string("WhiteListPrefs"), std::optional<std::string>(c.text)) << c.name;
        EXPECT_FALSE(log.startingWith("Error decoding agent allow json under WhiteListPrefs: ").empty()) << c.name;
        EXPECT_TRUE(log.contains("Agent: => Keeping the stored list under WhiteListPrefs: it cannot be read"))
            << c.name;
        // The built-in entries still serve.
        EXPECT_TRUE(find(s->itemState(), RuleType::domain, "bit.ly")) << c.name;
    }
}

TEST_F(AgentAllowDenyTest, ARowThatCannotBeReadIsSkippedAndWrittenBackAsItWas) {
    // Three kinds of damage: a row that is no object, a domain that is a number, and a managed
    // member that is a text.
    const Json damaged = Json::array({"bare.example",
                                      {{"domain", 5}, {"type", "domain"}},
                                      {{"domain", "flag.example"}, {"type", "domain"}, {"managed", "yes"}}});
    struct Case {
        const char* name;
        platform::PropertyValue stored;
    };
    // The damaged rows sit at 0, 2 and 4, between readable ones, so the row numbers in the log
    // must count positions in the stored list.
    const Json rows = Json::array({
        damaged[0],
        {{"domain", "mine.example"}, {"type", "domain"}, {"managed", false}, {"title", "mine"}},
        damaged[1],
        {{"domain", "Tool"}, {"type", "macos"}, {"managed", true}, {"title", "console"}},
        damaged[2],
        // Missing members have their defaults: a local entry without a title.
        {{"domain", "plain.example"}, {"type", "domain"}},
    });
    const Case cases[] = {
        {"JSON text", rows.dump()},
        {"an array value", *platform::PropertyValue::fromJson(rows)},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(m_suite->set("WhiteListPrefs", c.stored));
        LogCapture log;
        auto s = store();
        auto state = s->itemState();
        ASSERT_TRUE(find(state, RuleType::domain, "mine.example")) << c.name;
        EXPECT_EQ(find(state, RuleType::macos, "Tool")->source, RuleSource::managedSetting) << c.name;
        ASSERT_TRUE(find(state, RuleType::domain, "plain.example")) << c.name;
        EXPECT_EQ(find(state, RuleType::domain, "plain.example")->source, RuleSource::localSetting) << c.name;
        EXPECT_EQ(state.size(), 5u) << c.name; // the three above and the two built-in entries
        EXPECT_EQ(
            log.startingWith("Agent: => Row "),
            (std::vector<std::string>{
                "Agent: => Row 0 of WhiteListPrefs cannot be read (it is not an object): not applied, kept as stored",
                "Agent: => Row 2 of WhiteListPrefs cannot be read (it has no \"domain\" text): not applied, kept "
                "as stored",
                "Agent: => Row 4 of WhiteListPrefs cannot be read (its \"managed\" is not a Bool): not applied, "
                "kept as stored"}))
            << c.name;
        // Reading it changed nothing, so nothing was written.
        EXPECT_EQ(m_suite->object("WhiteListPrefs"), std::optional<platform::PropertyValue>(c.stored)) << c.name;

        // A console update writes the list: the rows that were read, the new one, and the damaged rows as they
        // were.
        s->applyManaged({managed("console.example")}, false);
        // The update leaves JSON text even where the list was stored as an array value; value()
        // would throw if the key held no text.
        auto written = Json::parse(m_suite->string("WhiteListPrefs").value());
        // Three rows that were read, one new row and three damaged ones make seven.
        ASSERT_EQ(written.size(), 7u) << written;
        for (const auto& row : damaged)
            EXPECT_NE(std::find(written.begin(), written.end(), row), written.end()) << c.name << ": " << row;
        // storedRows would throw on the damaged rows, so they are filtered out and the rest is
        // stored again for it to read.
        Json readable = Json::array();
        for (const auto& row : written)
            if (std::find(damaged.begin(), damaged.end(), row) == damaged.end()) readable.push_back(row);
        m_suite->set("WhiteListPrefs", readable.dump());
        EXPECT_EQ(storedRows(),
                  (std::set<std::string>{"mine.example|domain|local|mine", "Tool|macos|managed|console",
                                         "plain.example|domain|local|", "console.example|domain|managed|console"}))
            << c.name;
    }
}

TEST_F(AgentAllowDenyTest, AMissingOrEmptyListIsStoredAsAnEmptyList) {
    for (const char* before : {"", "[]"}) {
        // The empty text stands for a missing key here: that case removes the key instead of
        // storing a text.
        if (*before) {
            ASSERT_TRUE(m_suite->set("WhiteListPrefs", std::string(before)));
        } else {
            m_suite->remove("WhiteListPrefs");
        }
        // The temporary store is gone at the end of this statement; making it is enough to write
        // the list.
        store();
        EXPECT_EQ(m_suite->string("WhiteListPrefs"), std::optional<std::string>("[]")) << before;
    }
}

TEST(AgentDenyRules, TheTwentyBuiltInAppsAndTheKeys) {
    tw::test::TempDir dir("tw-lists");
    auto suite = DefaultsSuite::openFile(dir.path() / "group.json");
    auto deny = std::make_shared<AgentDenyRules>(suite);
    AgentAllowRules allow(suite, deny);
    EXPECT_EQ(deny->sharedDefaultsKey(), "BlackListPrefs");
    EXPECT_EQ(allow.sharedDefaultsKey(), "WhiteListPrefs");
    EXPECT_EQ(defaultDenyApps().size(), 20u);
    EXPECT_EQ(defaultDenyApps().front(), "absworkout.femalefitness.workoutforwomen.loseweight.tv");
    EXPECT_EQ(defaultAllowDomains().size(), 14u);
    // The suite starts empty, so the counts equal the built-in lists only if no two built-in
    // entries share a key.
    EXPECT_EQ(deny->itemState().size(), 20u);
    EXPECT_EQ(allow.itemState().size(), 14u);
    // The twenty apps are served but not written: the stored list is empty.
    EXPECT_EQ(suite->string("BlackListPrefs"), std::optional<std::string>("[]"));
}
