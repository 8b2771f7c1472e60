/*
 * Runs the rules service against a local update server and a temporary directory, then looks at
 * the files, the engine's lookup tables, the stored date and the pushes to the client. The usual
 * course is to write packed rules files with a chosen modification time, start with initRules,
 * change what the server answers and call checkForUpdates. A pass compares the served date with
 * the local file's time and takes over what is newer. The clock, the connection state and the push
 * are hooks of the fixture, so most results depend on the chosen dates alone.
 */
#include "com_tarnwick_macos_agent_filter/services/RulesService.h"
#include "shared/NetworkManager.h"
#include "tests/com_tarnwick_macos_agent_filter/filter/ThreatTypePrinter.h"
#include "tests/com_tarnwick_macos_agent_filter/services/RulesTestSupport.h"
#include "tests/shared/RulesFixtures.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using namespace tw;
using tw::test::httpDate;
using tw::test::kAllow;
using tw::test::kBlocks;
using tw::test::kFilters;
using tw::test::kNoon;
using tw::test::packRules;
using tw::test::RulesServer;
using tw::testsupport::LogCapture;

namespace {

// The two versions share ads.example.com and differ in one host. A lookup of old.example.com or
// new.example.com therefore tells which version has reached the tables.
const std::string kFiltersV1 = test::filtersXml(R"(
  <group id="advertising"><option id="ads" default="true" wildcard="false">
    <host name="ads.example.com"/><host name="old.example.com"/></option></group>)");
const std::string kFiltersV2 = test::filtersXml(R"(
  <group id="advertising"><option id="ads" default="true" wildcard="false">
    <host name="ads.example.com"/><host name="new.example.com"/></option></group>)");
const std::string kBlocksV1 = test::blocksXml(R"(<group id="botnet"><ip>198.51.100.0/24</ip></group>)");
const std::string kBlocksV2 = test::blocksXml(R"(<group id="drop"><ip>203.0.113.0/24</ip></group>)");
const std::string kAllowV1 = test::allowXml({"192.0.2.10/32"});

} // namespace

// Holds what a service needs around it. The engine belongs to the fixture and not to the service,
// so a test that makes several services in a loop keeps the table entries of the earlier ones.
class RulesServiceTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use the server and
    // the suite without checking them again.
    void SetUp() override {
        ASSERT_TRUE(server.started()) << server.server().lastError();
        suite = platform::DefaultsSuite::openFile(dir.path() / "suite.json");
        ASSERT_TRUE(suite);
    }

    // Each call builds a new service on the same engine, suite and directory. The hooks capture
    // the fixture, so the service must not outlive it. The session is kept aside before the parts
    // are moved away, because cancelWhileHeld needs it, and it is replaced by the next call. The
    // fixed clock of kNoon + 3600 lets a test predict a stored date exactly.
    std::unique_ptr<RulesService> makeService() {
        RulesService::Parts parts = server.rulesParts(filters());
        session = parts.session;
        parts.groupDefaults = suite;
        parts.isConnected = [this] { return connected.load(); };
        parts.now = [] { return kNoon + 3600; };
        parts.sendDefaultsToClient = [this] { ++pushes; };
        return std::make_unique<RulesService>(engine.engine, std::move(parts));
    }

    std::filesystem::path filters() const { return dir.path() / "Library" / "Filters"; }

    /// The three files on disk, all written at `mtime`.
    void installLocal(double mtime, const std::string& f = kFiltersV1, const std::string& b = kBlocksV1,
                      const std::string& a = kAllowV1) {
        // The first element is spelled out as std::pair so that the type of the list can be
        // deduced; the other two follow it.
        for (auto [name, xml] : {std::pair{kFilters, f}, {kBlocks, b}, {kAllow, a}}) {
            test::writeFile(filters() / name, packRules(xml));
            // Has to come after the write, which would set the file time to the present.
            test::setModificationTime(filters() / name, mtime);
        }
    }
    // By default the filters and blocks are the second version and the allow list is unchanged, so
    // with a later date than the local files the new host and the new network show that a pass
    // took them.
    void serveAll(double date, const std::string& f = kFiltersV2, const std::string& b = kBlocksV2,
                  const std::string& a = kAllowV1) {
        server.serve(kFilters, f, date);
        server.serve(kBlocks, b, date);
        server.serve(kAllow, a, date);
    }

    ThreatType hostType(const std::string& host) { return engine.engine.filterRules().lookup(host); }
    bool blocked(const std::string& ip) { return engine.engine.blockedCheck().containsAddress(ip); }

    /// Runs the pass on a thread of its own, cancels the session's transfers once the server holds an
    /// answer, and gives the pass's result; none when the pass was not held or did not end after the cancel.
    std::optional<bool> cancelWhileHeld(std::function<bool()> pass) {
        // std::launch::async forces a real thread; a deferred pass would not start before get()
        // and the server would have nothing to hold. On an early return the future's destructor
        // still waits for the pass to end, so the references captured by the pass stay valid.
        auto running = std::async(std::launch::async, std::move(pass));
        if (!server.server().waitForHeld(1, 5s)) return std::nullopt;
        session->cancelAll();
        if (running.wait_for(5s) != std::future_status::ready) return std::nullopt;
        // Ended by the cancel, not by the server letting go.
        EXPECT_EQ(server.server().heldCount(), 1u);
        server.server().release();
        return running.get();
    }

    /// Names in the Filters directory that are not rules files (a download's temporary file).
    std::vector<std::string> strayFiles() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(filters())) {
            auto name = entry.path().filename().string();
            // kindOfFile tells a rules file by its path, so whatever it does not recognise is
            // reported, such as a temporary file that a cancelled download failed to remove.
            if (!RulesService::kindOfFile(entry.path())) out.push_back(name);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the directory goes last, after the session, the
    // server and the engine.
    test::TempDir dir{"tw-rules"};
    std::shared_ptr<platform::DefaultsSuite> suite;
    RulesServer server;
    /// The last service's session (it goes before the server, with its connections).
    std::shared_ptr<platform::URLSession> session;
    test::TestEngine engine;
    // These two are atomic because the hooks run on whichever thread runs the pass, which in some
    // tests is not the test's own.
    std::atomic<bool> connected{true};
    std::atomic<int> pushes{0};
};

TEST(RulesServiceCategories, GroupIdentifiers) {
    // The match is on the whole identifier and on its case: "Malware" and "botnets" give None
    // although "malware" and "botnet" have a category. None is also the answer for some
    // identifiers in regular use, such as "geography", and for the empty string.
    std::pair<const char*, ThreatType> cases[] = {
        {"drop", ThreatType::BadNetwork},
        {"anon", ThreatType::DarkWeb},
        {"botnet", ThreatType::BotNet},
        {"advertising", ThreatType::Advertising},
        {"malware", ThreatType::Phishing},
        {"profiling", ThreatType::Profiling},
        {"computrace", ThreatType::Persistence},
        {"cloudstorage", ThreatType::None},
        {"geography", ThreatType::None},
        {"facebook", ThreatType::Facebook},
        {"tiktok", ThreatType::TikTok},
        {"cryptomining", ThreatType::CryptoJacking},
        {"newsfake", ThreatType::FakeNews},
        {"Malware", ThreatType::None},
        {"", ThreatType::None},
        {"botnets", ThreatType::None},
    };
    for (auto [id, want] : cases)
        EXPECT_EQ(RulesService::categoryForGroupId(id), want) << id;
}

TEST_F(RulesServiceTest, AllFilesPresentAtStartAreLoadedWithoutARequest) {
    // The server is given no answers in this test, and its request count shows that it is not even
    // asked when the set is complete.
    installLocal(kNoon);
    auto rules = makeService();
    EXPECT_TRUE(rules->initRules());
    EXPECT_TRUE(rules->rulesInitialized());
    EXPECT_EQ(server.requests(), 0u);
    EXPECT_EQ(hostType("ads.example.com"), ThreatType::Advertising);
    EXPECT_EQ(engine.engine.blockedCheck().lookupAddress("198.51.100.7"), ThreatType::BotNet);
    EXPECT_TRUE(engine.engine.allowedCheck().containsAddress("192.0.2.10"));
    // A second start changes nothing.
    EXPECT_TRUE(rules->initRules());
    EXPECT_EQ(server.requests(), 0u);
}

TEST_F(RulesServiceTest, MissingFilesAreFetchedAndPresentOnesLoaded) {
    // The blocks file is there and current; the other two are fetched.
    test::writeFile(filters() / kBlocks, packRules(kBlocksV1));
    // The local copy is a minute later than the served one. The server holds a different block
    // list, so a wrong replacement would show in the file as well as in the tables.
    test::setModificationTime(filters() / kBlocks, kNoon + 60);
    server.serve(kFilters, kFiltersV1, kNoon);
    server.serve(kBlocks, kBlocksV2, kNoon);
    server.serve(kAllow, kAllowV1, kNoon);

    auto rules = makeService();
    EXPECT_TRUE(rules->initRules());
    EXPECT_TRUE(std::filesystem::exists(filters() / kFilters));
    EXPECT_EQ(test::readFile(filters() / kBlocks), packRules(kBlocksV1)); // not newer: kept
    EXPECT_EQ(hostType("ads.example.com"), ThreatType::Advertising);
    EXPECT_TRUE(blocked("198.51.100.7")) << "the present blocks file is loaded too";
    EXPECT_FALSE(blocked("203.0.113.7"));
    // The start-up fetch stores its own time last.
    EXPECT_EQ(rules->lastUpdatedRules(), kNoon + 3600);
    EXPECT_GE(pushes.load(), 1);
}

// An installation without an update server: the files on disk are the rules; nothing is fetched at start,
// nor tried again by the timer's checks.
TEST_F(RulesServiceTest, WithoutAnUpdateServerTheFilesOnDiskAreTheRules) {
    // Only one of the three files exists. With a server this would start a fetch; without one the
    // missing files do not keep the start from succeeding.
    test::writeFile(filters() / kFilters, packRules(kFiltersV1));
    auto parts = server.rulesParts(filters());
    // An empty URL is what turns downloads off; the rest of the parts still describe a working
    // server, so a request made by mistake would be counted.
    parts.updateServerURL.clear();
    RulesService rules(engine.engine, parts);
    LogCapture logs;
    EXPECT_FALSE(rules.downloadsEnabled());
    EXPECT_TRUE(rules.initRules());
    EXPECT_TRUE(rules.rulesInitialized());
    EXPECT_EQ(hostType("ads.example.com"), ThreatType::Advertising);
    EXPECT_FALSE(rules.checkForUpdates());
    EXPECT_TRUE(rules.initRules());
    EXPECT_EQ(server.requests(), 0u);
    EXPECT_TRUE(logs.startingWith("Agent: Error").empty());
    EXPECT_TRUE(logs.startingWith("Agent: Fetching rules file").empty());
}

TEST_F(RulesServiceTest, AFailedStartReportsFailureUsesLocalFilesAndIsRetried) {
    test::writeFile(filters() / kFilters, packRules(kFiltersV1));
    // The failing file is the one that is also on disk, which lets the test see that its local
    // copy is loaded although the start reports failure.
    server.set(kFilters, {503, "busy", httpDate(kNoon)});
    auto rules = makeService();
    LogCapture logs;
    EXPECT_FALSE(rules->initRules());
    EXPECT_FALSE(rules->rulesInitialized());
    EXPECT_FALSE(logs.startingWith("Agent: Error init Rules: ").empty());
    EXPECT_EQ(hostType("ads.example.com"), ThreatType::Advertising) << "what is on disk is used meanwhile";

    // The served filters equal the local ones, so it does not matter which copy is kept. The retry
    // is judged by the block list, which was missing until now.
    serveAll(kNoon - 60, kFiltersV1, kBlocksV1);
    EXPECT_TRUE(rules->initRules());
    EXPECT_TRUE(rules->rulesInitialized());
    EXPECT_TRUE(blocked("198.51.100.7"));
}

// The local files are ten seconds later than the served ones, and the served content differs, so
// taking it would be seen in the file and in the lookup of new.example.com.
TEST_F(RulesServiceTest, EqualStoredDateAndLaterFilesChangeNothing) {
    installLocal(kNoon + 10);
    serveAll(kNoon);
    auto rules = makeService();
    ASSERT_TRUE(rules->initRules());
    rules->storeUpdateDate(kNoon);
    // The start and the stored date may have pushed already, so the count begins here.
    pushes = 0;
    auto before = test::readFile(filters() / kFilters);

    EXPECT_FALSE(rules->checkForUpdates());
    EXPECT_EQ(pushes.load(), 0);
    EXPECT_EQ(test::readFile(filters() / kFilters), before);
    EXPECT_EQ(hostType("new.example.com"), ThreatType::None);
}

TEST_F(RulesServiceTest, OnlyTheNewerBlocksFileIsReplaced) {
    installLocal(kNoon);
    auto rules = makeService();
    ASSERT_TRUE(rules->initRules());
    // Against local files of kNoon, the filters and allow list are an hour older and the block
    // list an hour newer. Each file is decided by its own date, and one replacement is enough for
    // the pass to return true.
    server.serve(kFilters, kFiltersV2, kNoon - 3600);
    server.serve(kBlocks, kBlocksV2, kNoon + 3600);
    server.serve(kAllow, kAllowV1, kNoon - 3600);

    EXPECT_TRUE(rules->checkForUpdates());
    EXPECT_EQ(test::readFile(filters() / kBlocks), packRules(kBlocksV2));
    EXPECT_EQ(test::readFile(filters() / kFilters), packRules(kFiltersV1));
    EXPECT_EQ(engine.engine.blockedCheck().lookupAddress("203.0.113.7"), ThreatType::BadNetwork);
    // Nothing leaves the tables before the extension restarts.
    EXPECT_TRUE(blocked("198.51.100.7"));
    EXPECT_EQ(hostType("new.example.com"), ThreatType::None);
    // No temporary file is left behind.
    std::size_t entries = 0;
    // The count must equal the three rules files, so a leftover under whatever name fails the
    // test.
    for (const auto& e : std::filesystem::directory_iterator(filters())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 3u);
}

// Both times are rounded before they are compared, and only a strictly later served time counts. A
// file at kNoon + 0.4 rounds down to kNoon and loses to kNoon + 1; one at kNoon + 0.6 rounds up to
// kNoon + 1 and is kept as equal.
TEST_F(RulesServiceTest, ModificationTimesCompareInWholeSeconds) {
    struct Case {
        double fileTime;
        double serverTime;
        bool update;
    } cases[] = {
        {kNoon + 0.6, kNoon + 1, false}, // both are 12:00:01
        {kNoon + 0.4, kNoon + 1, true},  // 12:00:00 against 12:00:01
        {kNoon + 0.5, kNoon + 1, false}, // halves round up
        {kNoon + 2, kNoon + 1, false},
    };
    for (const auto& c : cases) {
        installLocal(c.fileTime);
        auto rules = makeService();
        ASSERT_TRUE(rules->initRules());
        server.serve(kFilters, kFiltersV2, c.serverTime);
        // The other two files are served with dates before every local time used here, so the
        // result of the pass is the decision on the filters alone.
        server.serve(kBlocks, kBlocksV1, kNoon - 100);
        server.serve(kAllow, kAllowV1, kNoon - 100);
        EXPECT_EQ(rules->checkForUpdates(), c.update) << std::fixed << c.fileTime;
        EXPECT_EQ(test::readFile(filters() / kFilters) == packRules(kFiltersV2), c.update) << std::fixed << c.fileTime;
    }
}

TEST_F(RulesServiceTest, ThreeDatesAreStoredInTurn) {
    // A day old, so each of the three served files is newer and is taken.
    installLocal(kNoon - 86400);
    auto rules = makeService();
    ASSERT_TRUE(rules->initRules());
    server.serve(kFilters, kFiltersV1, kNoon + 1);
    server.serve(kBlocks, kBlocksV1, kNoon + 2);
    server.serve(kAllow, kAllowV1, kNoon + 3);
    pushes = 0;
    EXPECT_TRUE(rules->checkForUpdates());
    // Each file taken stores its own date and each stored date is pushed, which makes three. The
    // date that remains is that of the last file in the set, the allow list, so the value checked
    // next also fixes the order of the files.
    EXPECT_EQ(pushes.load(), 3);
    EXPECT_EQ(rules->lastUpdatedRules(), kNoon + 3);
    // The date is read back from the shared suite as well, since other users of the group defaults
    // see it there and not through the service.
    EXPECT_EQ(suite->date("lastUpdatedRules"), platform::Date{kNoon + 3});
}

TEST_F(RulesServiceTest, LastModifiedIsFoundInAnyCaseAndWeekdayForm) {
    struct Case {
        const char* header;
        std::string value;
    } cases[] = {
        {"Last-Modified", "Tue, 04 Mar 2025 13:00:00 GMT"},
        {"last-modified", "Tuesday, 04 Mar 2025 13:00:00 GMT"},
        {"LAST-MODIFIED", "Tue, 04 Mar 2025 13:00:00 GMT"},
    };
    for (const auto& c : cases) {
        installLocal(kNoon, kFiltersV1);
        auto rules = makeService();
        ASSERT_TRUE(rules->initRules());
        // The answer carries the header name as its last field. The local file is at kNoon and the
        // header says 13:00, so the file is replaced only if the header is found and its date is
        // read.
        server.set(kFilters, {200, packRules(kFiltersV2), c.value, c.header});
        // A missing file is passed over and does not fail the pass, so the filters alone can make
        // it return true.
        server.set(kBlocks, {404, ""});
        server.set(kAllow, {404, ""});
        EXPECT_TRUE(rules->checkForUpdates()) << c.header;
        EXPECT_EQ(test::readFile(filters() / kFilters), packRules(kFiltersV2)) << c.header;
    }
}

// An answer other than 200 is never written, whatever date it carries; nor is a body that is not a rules
// file. The old file, the tables and the stored date stay.
TEST_F(RulesServiceTest, BadAnswersLeaveFileTablesAndDate) {
    // Apart from the answer with an unreadable date, each bad answer has a date an hour later than
    // the local file. The date alone would let it in, so it must be the status or the body that
    // keeps it out.
    std::string packed = packRules(kFiltersV2);
    struct Case {
        const char* name;
        RulesServer::Answer answer;
        const char* logPrefix;
    } cases[] = {
        {"500 with a newer date", {500, packed, httpDate(kNoon + 3600)}, "Agent: Error checking rules update: "},
        {"garbage", {200, "<html>oops</html>", httpDate(kNoon + 3600)}, "Agent: Error checking rules update: "},
        {"empty body", {200, "", httpDate(kNoon + 3600)}, "Agent: Error checking rules update: "},
        {"truncated",
         {200, packed.substr(0, packed.size() / 2), httpDate(kNoon + 3600)},
         "Agent: Error checking rules update: "},
        {"wrong key",
         {200, packRules(kFiltersV2, "otherkey"), httpDate(kNoon + 3600)},
         "Agent: Error checking rules update: "},
        {"unreadable date", {200, packed, std::string("yesterday")}, "Agent: Error checking rules update: "},
    };
    for (const auto& c : cases) {
        // Files and date are put back for each case, but the engine is shared by all of them. A
        // new host let in by one case would stay in the tables and fail the later ones too.
        installLocal(kNoon);
        auto rules = makeService();
        ASSERT_TRUE(rules->initRules());
        rules->storeUpdateDate(kNoon);
        server.set(kFilters, c.answer);
        // The newer block list would be taken if the pass went on after the filters, which come
        // first. Finding the old one on disk shows that it did not.
        server.serve(kBlocks, kBlocksV2, kNoon + 3600);
        LogCapture logs;
        EXPECT_FALSE(rules->checkForUpdates()) << c.name;
        EXPECT_EQ(test::readFile(filters() / kFilters), packRules(kFiltersV1)) << c.name;
        EXPECT_EQ(hostType("new.example.com"), ThreatType::None) << c.name;
        EXPECT_EQ(hostType("old.example.com"), ThreatType::Advertising) << c.name;
        EXPECT_EQ(rules->lastUpdatedRules(), kNoon) << c.name;
        EXPECT_FALSE(logs.startingWith(c.logPrefix).empty()) << c.name;
        // The pass stops at the failing file.
        EXPECT_EQ(test::readFile(filters() / kBlocks), packRules(kBlocksV1)) << c.name;
    }
}

// A download cancelled while the server holds its answer (the daemon stopping) ends the pass and changes
// nothing: not the files, not the tables, not the stored date; a start-up fetch that is cancelled does not
// fall back to the copies on disk either. The next pass works as usual.
TEST_F(RulesServiceTest, ACancelledDownloadEndsThePassAndChangesNothing) {
    installLocal(kNoon);
    // One missing file is enough to make initRules fetch. With all three present it would load
    // from disk and never reach the held answer.
    std::filesystem::remove(filters() / kBlocks);
    RulesServer::Answer newer{200, packRules(kFiltersV2), httpDate(kNoon + 3600)};
    // Longer than the two waits of five seconds in cancelWhileHeld together, so the server's own
    // limit cannot end the transfer and pass for a cancel.
    newer.holdAtMost = 20s;
    serveAll(kNoon + 3600);
    // Comes after serveAll, which would otherwise overwrite the held answer with one sent at once.
    server.set(kFilters, newer);
    auto rules = makeService();
    LogCapture logs;

    // The start-up fetch: the blocks file is missing, so the set is fetched, filters first.
    EXPECT_EQ(cancelWhileHeld([&] { return rules->initRules(); }), false);
    EXPECT_FALSE(rules->rulesInitialized());
    EXPECT_EQ(test::readFile(filters() / kFilters), packRules(kFiltersV1));
    EXPECT_FALSE(std::filesystem::exists(filters() / kBlocks));
    EXPECT_EQ(strayFiles(), std::vector<std::string>{});
    EXPECT_EQ(hostType("old.example.com"), ThreatType::None) << "nothing is loaded from disk while stopping";
    EXPECT_EQ(rules->lastUpdatedRules(), std::nullopt);
    EXPECT_EQ(pushes.load(), 0);
    EXPECT_TRUE(logs.contains("Agent: Rules download cancelled"));
    EXPECT_TRUE(logs.startingWith("Agent: Error init Rules").empty());

    // An update pass over rules loaded from disk.
    installLocal(kNoon);
    // With the block list back on disk the set is complete, so this start loads it without a
    // request and does not run into the answer that is still held.
    ASSERT_TRUE(rules->initRules());
    rules->storeUpdateDate(kNoon);
    pushes = 0;
    logs.clear();
    // The result is an optional: false means that the pass ended and changed nothing, while a pass
    // that was never held or that hung gives none and fails the comparison.
    EXPECT_EQ(cancelWhileHeld([&] { return rules->checkForUpdates(); }), false);
    EXPECT_EQ(test::readFile(filters() / kFilters), packRules(kFiltersV1));
    EXPECT_EQ(test::readFile(filters() / kBlocks), packRules(kBlocksV1)) << "the pass ends at the cancelled file";
    EXPECT_EQ(strayFiles(), std::vector<std::string>{});
    EXPECT_EQ(hostType("old.example.com"), ThreatType::Advertising);
    EXPECT_EQ(hostType("new.example.com"), ThreatType::None);
    EXPECT_EQ(rules->lastUpdatedRules(), kNoon);
    EXPECT_EQ(pushes.load(), 0);
    EXPECT_TRUE(logs.contains("Agent: Rules download cancelled"));
    EXPECT_TRUE(logs.startingWith("Agent: Error checking rules update").empty());

    // Answered at once, the next pass takes the newer files.
    serveAll(kNoon + 3600);
    // The same service and session are used as before, so this also shows that cancelling the
    // transfers did not close the session for good.
    EXPECT_TRUE(rules->checkForUpdates());
    EXPECT_EQ(hostType("new.example.com"), ThreatType::Advertising);
    EXPECT_TRUE(blocked("203.0.113.7"));
}

TEST_F(RulesServiceTest, NotFoundAndNoDateKeepTheLocalCopy) {
    installLocal(kNoon);
    auto rules = makeService();
    ASSERT_TRUE(rules->initRules());
    server.set(kFilters, {404, ""});
    // A good body without a date cannot be compared with the local file, so it is not taken. The
    // pass goes on and counts this neither as an update nor as an error.
    server.set(kBlocks, {200, packRules(kBlocksV2), std::nullopt});
    server.set(kAllow, {404, ""});
    LogCapture logs;
    EXPECT_FALSE(rules->checkForUpdates());
    EXPECT_TRUE(logs.contains("Agent: Rules not found on server"));
    EXPECT_EQ(test::readFile(filters() / kBlocks), packRules(kBlocksV1));
    // The counter was not reset after the start, so this also shows that loading from disk pushes
    // nothing.
    EXPECT_EQ(pushes.load(), 0);
}

// Follows each kind of host entry to its table: a leading dot makes a suffix rule, a wildcard
// character within a wildcard option makes a pattern, and the remaining names go into the exact
// list.
TEST_F(RulesServiceTest, GroupsRouteHostsAndAddresses) {
    const std::string filtersDoc = test::filtersXml(R"(
      <group id="geography"><option id="g" default="true" wildcard="false"><host name="geo.example.com"/>
        </option></group>
      <group id="profiling">
        <option id="w" default="true" wildcard="true"><host name=".track.example"/><host name="px?.stats.test"/>
        </option>
        <option id="l" default="true" wildcard="false"><host name=".metrics.test"/><host name="t.example.net"/>
        </option></group>
      <group id="Malware"><option id="m" default="true" wildcard="false"><host name="bad.example"/></option>
      </group>)");
    const std::string blocksDoc = test::blocksXml(R"(<group id="geography"><ip>198.51.100.0/24</ip></group>)");
    installLocal(kNoon, filtersDoc, blocksDoc);
    auto rules = makeService();
    ASSERT_TRUE(rules->initRules());

    // Lookups alone cannot tell a skipped host from one stored with category None, since both give
    // None. The counts can: bad.example is stored, geo.example.com is not.
    auto footprint = engine.engine.filterRules().footprint();
    EXPECT_EQ(hostType("geo.example.com"), ThreatType::None);
    EXPECT_EQ(footprint.filterListEntries, 2u) << "t.example.net and bad.example; nothing of geography";
    EXPECT_EQ(footprint.filterWildEntries, 2u) << "the dotted hosts, wildcard option or not";
    EXPECT_EQ(footprint.filterCardEntries, 1u);
    EXPECT_EQ(hostType("a.track.example"), ThreatType::Profiling);
    EXPECT_EQ(hostType("a.metrics.test"), ThreatType::Profiling);
    // The question mark in "px?" stands for one character, here the 1.
    EXPECT_EQ(hostType("px1.stats.test"), ThreatType::Profiling);
    EXPECT_EQ(hostType("bad.example"), ThreatType::None) << "\"Malware\" is no group of ours";
    // A blocks group "geography" is not skipped: its networks block with category None.
    EXPECT_TRUE(blocked("198.51.100.9"));
    EXPECT_EQ(engine.engine.blockedCheck().lookupAddress("198.51.100.9"), ThreatType::None);
}

// A served host with a final dot or with white space around it is the name DNS gives; a pattern of nothing
// but wildcards and dots keeps its dot (it matches no name, and must not come to match every one).
TEST_F(RulesServiceTest, ServedHostsTakeTheFormOfNamesFromDns) {
    // Covers each kind of rule with its extra characters: "dotrule.example." loses the final dot,
    // " Spaced.Example " loses its spaces and its capitals, " .dotsuffix.example. " stays a suffix
    // rule, and "ad?.dotcard.example." still matches ads.dotcard.example.
    const std::string filtersDoc = test::filtersXml(R"(
      <group id="advertising">
        <option id="l" default="true" wildcard="false"><host name="dotrule.example."/>
          <host name=" Spaced.Example "/><host name=" .dotsuffix.example. "/></option>
        <option id="w" default="true" wildcard="true"><host name="ad?.dotcard.example."/><host name="*."/>
        </option></group>)");
    installLocal(kNoon, filtersDoc, test::blocksXml(""));
    auto rules = makeService();
    ASSERT_TRUE(rules->initRules());
    EXPECT_EQ(hostType("dotrule.example"), ThreatType::Advertising);
    EXPECT_EQ(hostType("spaced.example"), ThreatType::Advertising);
    EXPECT_EQ(hostType("x.dotsuffix.example"), ThreatType::Advertising);
    EXPECT_EQ(hostType("ads.dotcard.example"), ThreatType::Advertising);
    // This is the check on the pattern "*.": cut down to "*" it would match this name too and make
    // it Advertising.
    EXPECT_EQ(hostType("unlisted.example"), ThreatType::None);
}

TEST_F(RulesServiceTest, ADocumentThatBreaksOffKeepsWhatCameBefore) {
    std::string broken = test::filtersXml(R"(<group id="advertising"><option id="a" default="true" wildcard="false">
        <host name="first.example"/><host name="second.example"/></option><option id="b" )");
    // Cuts the closing tag off the end, so the text stops inside the start tag of the second
    // option.
    broken.resize(broken.size() - std::string("</filters>").size());
    installLocal(kNoon, broken);
    auto rules = makeService();
    LogCapture logs;
    // A document that breaks off is logged and does not fail the start. Hosts enter the tables as
    // they are read, so the two before the break are kept.
    ASSERT_TRUE(rules->initRules());
    EXPECT_EQ(hostType("first.example"), ThreatType::Advertising);
    EXPECT_EQ(hostType("second.example"), ThreatType::Advertising);
    auto lines = logs.startingWith("Agent: Rules file ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("breaks off"), std::string::npos) << lines[0];
}

TEST_F(RulesServiceTest, AnUnreadableLocalCopyIsReplacedByTheServers) {
    installLocal(kNoon + 60);
    test::writeFile(filters() / kFilters, packRules(kFiltersV1, "oldsecrt")); // enciphered with another key
    // The local copy is a minute later than the one served below, so by date alone it would stay.
    // Being unreadable overrides the date.
    test::setModificationTime(filters() / kFilters, kNoon + 60);
    auto rules = makeService();
    // The start succeeds because all three files exist; the one that cannot be read just adds no
    // rules.
    ASSERT_TRUE(rules->initRules());
    EXPECT_EQ(hostType("ads.example.com"), ThreatType::None);
    serveAll(kNoon, kFiltersV2, kBlocksV1);
    EXPECT_TRUE(rules->checkForUpdates());
    EXPECT_EQ(hostType("new.example.com"), ThreatType::Advertising);
    EXPECT_EQ(test::readFile(filters() / kFilters), packRules(kFiltersV2));
}

// A flow decided while a pass runs is judged on half-loaded rules: its verdict does not outlive the pass.
TEST_F(RulesServiceTest, VerdictsMadeDuringAPassAreEmptiedAfterIt) {
    installLocal(kNoon);
    auto rules = makeService();
    ASSERT_TRUE(rules->initRules());
    serveAll(kNoon + 3600);
    server.onRequest([this] {
        auto record = std::make_shared<AllowedClass>();
        record->ipAddress = "203.0.113.7";
        engine.engine.allowedCache().insert("203.0.113.7", record);
    });
    EXPECT_TRUE(rules->checkForUpdates());
    EXPECT_EQ(engine.engine.allowedCache().count(), 0u);
}

// Two threads ask for a pass at the same moment. The second has to wait for the first and then run
// in full; it is neither merged with it nor dropped.
TEST_F(RulesServiceTest, PassesRunOneAtATime) {
    installLocal(kNoon);
    auto rules = makeService();
    ASSERT_TRUE(rules->initRules());
    // Older dates mean that nothing is replaced, but each pass still asks for all three files,
    // because the date comes with the answer. Two passes therefore make six requests.
    serveAll(kNoon - 60);
    // Keeps each request open long enough for two passes running side by side to overlap, which
    // maxInFlight would then show as 2.
    server.setDelay(30ms);
    std::thread a([&] { rules->checkForUpdates(); });
    std::thread b([&] { rules->checkForUpdates(); });
    a.join();
    b.join();
    EXPECT_EQ(server.requests(), 6u);
    EXPECT_EQ(server.maxInFlight(), 1);
}

TEST_F(RulesServiceTest, NoNetworkNoRequest) {
    installLocal(kNoon);
    auto rules = makeService();
    ASSERT_TRUE(rules->initRules());
    serveAll(kNoon + 60);
    // Newer files are waiting on the server, so a pass that ignored the connection state would
    // return true and raise the request count.
    connected = false;
    EXPECT_FALSE(rules->checkForUpdates());
    EXPECT_EQ(server.requests(), 0u);
}

TEST_F(RulesServiceTest, TheFiltersDirectoryIsSharedWithTheGroup) {
    // Any group other than our own primary one shows the change; the test machine's "nogroup" will do.
    group* g = getgrnam("nogroup");
    // Giving a directory to a group that the process does not belong to needs root.
    if (!g || geteuid() != 0) GTEST_SKIP() << "needs root and the group nogroup";
    RulesService::Parts parts;
    parts.filtersDirectory = dir.path() / "shared" / "Library" / "Filters";
    parts.sharedGroup = "nogroup";
    RulesService rules(engine.engine, parts);
    // The path is asked for before anything else is done with the service; the directory has to
    // exist once the call returns, together with its parents.
    auto made = rules.filtersDirectory();
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, g->gr_gid);
    // The mask drops the file type bits. 02775 lets owner and group write, and its set-group-ID
    // bit makes new files take the directory's group, so the group keeps access to files added
    // later.
    EXPECT_EQ(st.st_mode & 07777, 02775u);

    parts.filtersDirectory = dir.path() / "alone" / "Filters";
    // An unknown group must not prevent the directory from being made; it just stays unshared.
    parts.sharedGroup = "no-such-group-tw";
    RulesService alone(engine.engine, parts);
    EXPECT_TRUE(std::filesystem::is_directory(alone.filtersDirectory()));
}

// The real connectivity monitor gates the check: a namespace with only loopback has no usable network, so
// nothing is asked of the update server there even though it is reachable.
TEST(RulesServiceNetwork, NoDefaultRouteNoRequest) {
    if (auto why = tw::testing::networkNamespaceUnavailable()) GTEST_SKIP() << *why;
    // The function reports by number: 0 is success and 10 to 15 name the step that failed, with
    // the reason on stderr. Only the code is checked outside.
    int code = tw::testing::runInIsolatedNetwork([] {
        auto fail = [](int code, const char* why) {
            std::fprintf(stderr, "in the namespace: %s\n", why);
            return code;
        };
        test::TempDir dir{"tw-rules-ns"};
        RulesServer server;
        if (!server.started()) return fail(10, "the update server did not start");
        server.serve(kFilters, kFiltersV1, kNoon);
        server.serve(kBlocks, kBlocksV1, kNoon);
        server.serve(kAllow, kAllowV1, kNoon);
        test::TestEngine engine;
        NetworkManager network;
        RulesService::Parts parts = server.rulesParts(dir.path() / "Filters");
        parts.isConnected = [&network] { return network.isConnected(); };
        RulesService rules(engine.engine, parts);
        // Gives the monitor time for its first look at the network, so the check below meets a
        // settled state and not just the initial one.
        std::this_thread::sleep_for(200ms);
        if (rules.checkForUpdates() || server.requests() != 0) return fail(11, "checked without a usable network");

        // A default route over an interface that is up makes the network usable.
        if (!tw::testing::addDefaultRoute()) return fail(12, "cannot add the default route");
        // Polls for up to about ten seconds, since the monitor notices the new route on its own
        // time, and stops as soon as it does.
        for (int i = 0; i < 1000 && !network.isConnected(); ++i)
            std::this_thread::sleep_for(10ms);
        if (!network.isConnected()) return fail(13, "the monitor never saw the default route");
        // initRules has not been called and the directory holds no rules yet, so this check has to
        // fetch and load the whole set by itself.
        if (!rules.checkForUpdates()) return fail(14, "the check loaded nothing");
        // Exactly three also confirms that the first check, made without a route, sent nothing.
        if (server.requests() != 3) return fail(15, "the check did not ask for the three files");
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// The update server of the demo serves a directory of packed rules files, each dated by its file time.
TEST_F(RulesServiceTest, TheSampleRulesFromAServedDirectory) {
    auto served = dir.path() / "served";
    // The packed names come from the service's own set and the sources are found by changing the
    // extension to .xml, so a file added to the set needs a matching sample document.
    for (const char* name : RulesService::kRulesSet) {
        std::string xmlName = std::filesystem::path(name).replace_extension(".xml").string();
        test::writeFile(served / name, packRules(test::readRulesData(xmlName)));
        test::setModificationTime(served / name, kNoon);
    }
    server.server().serveDirectory("/privacy/mac/", served);
    auto rules = makeService();
    // The local directory has no rules at this point, so everything found below came through the
    // served directory.
    ASSERT_TRUE(rules->initRules());
    EXPECT_EQ(hostType("ads.example.com"), ThreatType::Advertising);
    EXPECT_EQ(hostType("x.adnetwork.test"), ThreatType::Advertising);
    EXPECT_EQ(engine.engine.blockedCheck().lookupAddress("198.51.100.66"), ThreatType::BotNet);
    EXPECT_TRUE(engine.engine.allowedCheck().containsAddress("203.0.113.100"));

    // A newer copy on the server is picked up by the next check.
    test::setModificationTime(filters() / kFilters, kNoon);
    test::writeFile(served / kFilters, packRules(kFiltersV2));
    // Set after the write, which would give the file the present time. One minute past the local
    // copy's kNoon is what makes the served file newer.
    test::setModificationTime(served / kFilters, kNoon + 60);
    EXPECT_TRUE(rules->checkForUpdates());
    EXPECT_EQ(hostType("new.example.com"), ThreatType::Advertising);
}
