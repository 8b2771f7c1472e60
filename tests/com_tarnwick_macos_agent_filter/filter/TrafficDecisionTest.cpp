// The traffic decision as a table: each row is one flow with the lists, tables, cache contents and
// geography answer it meets, and the verdict, block record, cache effects and console reports it must
// give. The rows walk the order of checks one step at a time, each time with a later rule that would also
// hit, so that the row fails if the order is wrong.

#include "com_tarnwick_macos_agent_filter/filter/FilterEngine.h"
#include "shared/IPHelper.h"
#include "tests/com_tarnwick_macos_agent_filter/filter/ThreatTypePrinter.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tw {
namespace {

using T = ThreatType;

/// The geo-IP service as the block check sees it: countries of known addresses, addresses still being
/// resolved; everything else is known and not blocked.
class FakeGeo : public GeoLookup {
public:
    // Tested before pending, so an address put in both is answered as blocked.
    std::map<std::string, std::string> blockedCountry; // address -> country code
    std::set<std::string> pending;
    // Grows with each lookup, which lets a test tell a flow that passed without geography from one
    // that geography let through.
    std::vector<std::string> asked;
    std::mutex mutex;

    // Takes the lock because the concurrent tests share one FakeGeo between several deciding
    // threads. The answer carries a blockedClass with the address even when nothing is blocked;
    // the blocked and pending flags tell the outcomes apart, and both false means a known country
    // that is let through.
    GeoLookupResult lookup(const std::string& address) override {
        std::lock_guard lock(mutex);
        asked.push_back(address);
        GeoLookupResult r;
        r.blockedClass = std::make_shared<BlockedClass>();
        r.blockedClass->ipAddress = address;
        if (const auto it = blockedCountry.find(address); it != blockedCountry.end()) {
            r.blocked = true;
            r.blockedClass->type = T::Geofence;
            r.blockedClass->country = it->second;
            GeoClass geo;
            geo.ipAddress = address;
            geo.countryCode = it->second;
            r.geo = geo;
        } else if (pending.count(address) != 0) {
            r.pending = true;
        }
        return r;
    }
};

struct Report {
    ThreatType type;
    std::int64_t pid;
    std::string ip;
    std::optional<std::string> host;
    std::string processName;
    std::int64_t port;
    bool hasGeo;
};

// Keeps the reports in the order they arrive, and of the geography just whether it was present. It
// has no lock of its own: a test that decides flows on several threads must put one in front, as
// LockedNotifier does.
class RecordingNotifier : public EventNotifier {
public:
    std::vector<Report> reports;
    void notifyEvent(ThreatType type, std::int64_t processId, const std::string& ipAddress,
                     const std::optional<std::string>& hostname, const std::string& processName, std::int64_t port,
                     const std::optional<GeoClass>& geo) override {
        reports.push_back(Report{type, processId, ipAddress, hostname, processName, port, geo.has_value()});
    }
};

// The engine's clock stands still at this value, so a time stamp in an allowed record can be
// compared exactly instead of within a tolerance.
constexpr double kNow = 1700000000.0;

// One engine with its surroundings. The members the engine works with are declared before it, so
// they are built first and destroyed last. The settings callback captures this, which ties the
// engine to the object's address; the mutex inside FakeGeo keeps a Context from being copied or
// moved away from under it.
struct Context {
    AgentDefaultsSnapshot settings;
    FakeGeo geo;
    RecordingNotifier notifier;
    std::unique_ptr<FilterEngine> engine;

    Context() {
        // The callback copies settings at the time it is called. A test may therefore change
        // c.settings between two flows and have the next one judged by the new values, with no
        // reload step.
        engine = std::make_unique<FilterEngine>(
            geo, notifier, [this] { return std::make_shared<const AgentDefaultsSnapshot>(settings); }, DDSAddresses{},
            [] { return kNow; });
    }
};

// A colon is enough to mark the flow as IPv6, so "2001:db8::1" counts as IPv6 while
// "not-an-address" does not. The address goes in as written; expanding short IPv6 forms is left to
// the code under test.
platform::FilterSocketFlow flowTo(const std::string& ip, const std::string& port = "443") {
    platform::FilterSocketFlow f;
    f.remoteEndpoint = platform::HostEndpoint{ip, port};
    f.localEndpoint = platform::HostEndpoint{"192.168.1.2", "50000"};
    f.isIPv6 = ip.find(':') != std::string::npos;
    return f;
}

// Makes a block record to plant in the blocked cache. Without a host it stands for a block of the
// address as such, with one for a block of that name at the address, and the cache rows depend on
// this difference.
std::shared_ptr<BlockedClass> record(ThreatType type, const std::string& ip,
                                     std::optional<std::string> host = std::nullopt) {
    auto r = std::make_shared<BlockedClass>();
    r->type = type;
    r->host = std::move(host);
    r->ipAddress = ip;
    return r;
}

// The defaults describe a flow that passes without any trace: allowed, no report, neither cache
// filled, geography not asked. A row states just what differs from that, so a forgotten
// expectation fails instead of going unnoticed. The chained calls change the row in place and
// return it.
struct Row {
    std::string name;
    // The flow.
    std::string ip;
    std::optional<std::string> domain;
    std::optional<std::string> process;
    std::string port = "443";
    // What it meets.
    std::function<void(Context&)> setup = [](Context&) {};
    // What it must give.
    FlowVerdict verdict = FlowVerdict::allow;
    ThreatType type = T::None; // of the block record, for a drop
    std::optional<std::string> host;
    // Speaks of blocks alone: a flow let through by the allowed cache still reports false here.
    bool fromCache = false;
    int reports = 0;
    bool blockedCached = false; // the blocked cache holds an entry afterwards
    bool allowedCached = false; // the allowed cache holds the address afterwards
    bool geoAsked = false;

    explicit Row(std::string n) : name(std::move(n)) {}
    Row& flow(std::string to, std::optional<std::string> host_ = std::nullopt) {
        ip = std::move(to);
        domain = std::move(host_);
        return *this;
    }
    Row& from(std::string name_) {
        process = std::move(name_);
        return *this;
    }
    Row& given(std::function<void(Context&)> f) {
        setup = std::move(f);
        return *this;
    }
    /// A fresh block: one report, and the block is cached.
    Row& blocks(ThreatType t, std::optional<std::string> h = std::nullopt) {
        // Sets the four expectations of a new block together, since a block that is enforced for
        // the first time is both reported and cached. The host is that of the record and stays
        // empty for blocks by address or process, even if the flow has a name.
        verdict = FlowVerdict::drop;
        type = t;
        host = std::move(h);
        reports = 1;
        blockedCached = true;
        return *this;
    }
    /// A block served from the cache: no report.
    Row& blocksFromCache(ThreatType t, std::optional<std::string> h = std::nullopt) {
        verdict = FlowVerdict::drop;
        type = t;
        host = std::move(h);
        // The reports count stays at 0: whoever made the entry has already reported it.
        fromCache = true;
        blockedCached = true;
        return *this;
    }
    // For rows that plant a block which must not apply to the flow: the flow passes, yet the entry
    // has to survive for the flows it was made for.
    Row& keepsBlockedEntry() {
        blockedCached = true;
        return *this;
    }
    Row& cachesAllowed() {
        allowedCached = true;
        return *this;
    }
    Row& asksGeo() {
        geoAsked = true;
        return *this;
    }
};

// The two addresses behave differently when a flow has no name and no list matches: kPublic is
// blocked as Suspect, kLocal is allowed and cached without asking geography. A row picks the one
// whose normal outcome is the opposite of what its rule should cause, or takes kLocal to show that
// a rule did not fire.
const std::string kPublic = "198.51.100.7";
const std::string kLocal = "10.0.0.5";

TEST(TrafficDecision, OrderOfChecks) {
    const std::vector<Row> rows = {
        // ---- allow check: first, and nothing is cached or reported for an allowed flow
        Row("allow file address wins over the deny lists")
            .flow(kPublic, "bad.example")
            .from("curl")
            .given([](Context& c) {
                // The address, the name and the process are all denied as well, so this row passes
                // only if the allow table is asked before the whole block check.
                c.engine->allowedCheck().addIPEntry(kPublic + "/32", T::None);
                c.settings.domainBlackList = {kPublic, "bad.example"};
                c.settings.processBlackList = {"curl"};
            }),
        Row("user allow list holds the address").flow(kPublic).given([](Context& c) {
            c.settings.domainWhiteList = {kPublic};
            c.settings.domainBlackList = {kPublic};
        }),
        Row("user allow list holds the /24 as a.b.c.").flow("192.0.2.44").given([](Context& c) {
            c.settings.domainWhiteList = {"192.0.2."};
        }),
        Row("user allow list holds the domain").flow(kPublic, "good.example").given([](Context& c) {
            c.settings.domainWhiteList = {"good.example"};
            c.engine->filterRules().setFilterList("good.example", T::Advertising);
        }),
        Row("wildcard allow list matches by suffix").flow(kPublic, "cdn.good.example").given([](Context& c) {
            // "cdn.good.example" ends in "good.example" and passes, although the deny list holds
            // the full name. A comparison of whole names would miss the entry and block the flow.
            c.settings.wildcardDomainWhiteList = {"good.example"};
            c.settings.domainBlackList = {"cdn.good.example"};
        }),
        Row("an empty wildcard allow entry allows nothing")
            .flow(kPublic, "ads.example")
            .given([](Context& c) {
                // Every name ends in the empty string, so an empty entry taken as a suffix would
                // open the filter for all named flows. The advertising rule shows that the name
                // still reaches the block check.
                c.settings.wildcardDomainWhiteList = {""};
                c.engine->filterRules().setFilterList("ads.example", T::Advertising);
            })
            .blocks(T::Advertising, "ads.example"),
        Row("allowed cache lets a later flow with its name through, deny-listed since or not")
            .flow(kPublic, "Bad.Example")
            .given([](Context& c) {
                // Stored in lower case while the flow asks with "Bad.Example", so the comparison
                // of names has to ignore case. The row also fixes the consequence that a deny
                // entry added later has no effect on a cached name until the caches are emptied.
                c.engine->allowedCache().insert(kPublic, std::make_shared<AllowedClass>(), "bad.example");
                c.settings.domainBlackList = {"bad.example"};
            })
            .cachesAllowed(),
        Row("allowed cache does not let a denied process through")
            .flow(kPublic)
            .from("BadTool")
            .given([](Context& c) {
                // The allowed record is about an address, not about who connects, so the process
                // deny list must be asked before it can let the flow through. The record is not
                // removed by the block, and both caches hold the address afterwards.
                c.engine->allowedCache().insert(kPublic, std::make_shared<AllowedClass>());
                c.settings.processBlackList = {"BadTool"};
            })
            .blocks(T::Process)
            .cachesAllowed(),

        // ---- block check, step by step
        Row("blocked cache answers first, without a report")
            .flow(kPublic, "x.example")
            .from("curl")
            .given([](Context& c) {
                // If the process list were asked first, the result would be a fresh Process block
                // with a report of its own; Phishing without a report proves that the cache came
                // first.
                c.engine->blockedCache().insert(record(T::Phishing, kPublic, "x.example"));
                c.settings.processBlackList = {"curl"};
            })
            .blocksFromCache(T::Phishing, "x.example"),
        Row("cached address block without host does not answer a flow with a host")
            .flow(kPublic, "fine.example")
            .given([](Context& c) { c.engine->blockedCache().insert(record(T::Suspect, kPublic)); })
            .keepsBlockedEntry()
            .cachesAllowed()
            .asksGeo(),
        Row("cached block by name does not answer another name at the address")
            .flow(kPublic, "fine.example")
            .given([](Context& c) { c.engine->blockedCache().insert(record(T::Phishing, kPublic, "x.example")); })
            .keepsBlockedEntry()
            .cachesAllowed()
            .asksGeo(),
        Row("cached address block without host holds for a flow without host")
            .flow(kPublic)
            .given([](Context& c) { c.engine->blockedCache().insert(record(T::BotNet, kPublic)); })
            .blocksFromCache(T::BotNet),
        Row("cached Process block holds for its own process")
            .flow(kPublic)
            .from("Browser")
            .given([](Context& c) { c.engine->blockedCache().insert(record(T::Process, kPublic), "Browser"); })
            .blocksFromCache(T::Process),
        Row("cached Process block does not drop another process")
            .flow(kLocal)
            .from("Mail")
            .given([](Context& c) { c.engine->blockedCache().insert(record(T::Process, kLocal), "Browser"); })
            .keepsBlockedEntry()
            .cachesAllowed(),
        Row("process deny list: substring, before the address deny list")
            .flow(kPublic)
            .from("MyBrowserHelper")
            .given([](Context& c) {
                // "MyBrowserHelper" contains "Browser" but not "browser", so the second entry is
                // the one that hits. The search has to go on after the first entry fails.
                c.settings.processBlackList = {"browser", "Browser"};
                c.settings.domainBlackList = {kPublic};
            })
            .blocks(T::Process),
        Row("process deny list: case-sensitive")
            .flow(kLocal)
            .from("MyBrowserHelper")
            .given([](Context& c) { c.settings.processBlackList = {"browser"}; })
            .cachesAllowed(),
        Row("process deny list: an empty entry blocks nothing")
            .flow(kLocal)
            .from("Anything")
            .given([](Context& c) { c.settings.processBlackList = {""}; })
            .cachesAllowed(),
        Row("address deny list, before the rules tables")
            .flow(kPublic, "d.example")
            .given([](Context& c) {
                // DenyList instead of BotNet shows that the user's list precedes the table. The
                // record has no host because the address was what matched, while the report still
                // carries "d.example", the name of the flow.
                c.settings.domainBlackList = {kPublic};
                c.engine->blockedCheck().addIPEntry(kPublic + "/32", T::BotNet);
            })
            .blocks(T::DenyList),
        Row("address deny list by /24")
            .flow("10.1.2.77")
            .given([](Context& c) { c.settings.domainBlackList = {"10.1.2."}; })
            .blocks(T::DenyList),
        Row("rules address table, before the domain lists")
            .flow("203.0.113.7", "bad.example")
            .given([](Context& c) {
                c.engine->blockedCheck().addIPEntry("203.0.113.0/24", T::Forensics);
                c.settings.domainBlackList = {"bad.example"};
            })
            .blocks(T::Forensics),
        Row("domain deny list, before the wildcard list and the rules")
            .flow(kPublic, "bad.example")
            .given([](Context& c) {
                // All three rules match the name. DenyList rules out the Advertising entry; the
                // two deny lists share one type, so their order relative to each other does not
                // show in the result.
                c.settings.domainBlackList = {"bad.example"};
                c.settings.wildcardDomainBlackList = {"example"};
                c.engine->filterRules().setFilterList("bad.example", T::Advertising);
            })
            .blocks(T::DenyList, "bad.example"),
        Row("wildcard deny list: plain suffix, before the homograph test")
            .flow(kPublic, "\xD0\xB0pple-badexample.com")
            .given([](Context& c) { c.settings.wildcardDomainBlackList = {"example.com"}; })
            .blocks(T::DenyList, "\xD0\xB0pple-badexample.com"),
        Row("wildcard deny list: an empty entry blocks nothing")
            .flow(kLocal, "fine.example")
            .given([](Context& c) { c.settings.wildcardDomainBlackList = {""}; })
            .cachesAllowed(),
        Row("homograph, before the rules host lists")
            .flow(kPublic, "\xD0\xB0pple.example")
            .given([](Context& c) { c.engine->filterRules().setFilterCard("*pple.example", T::Phishing); })
            .blocks(T::Homograph, "\xD0\xB0pple.example"),
        Row("rules host lists, before geography")
            .flow(kPublic, "x.tracker.example")
            .given([](Context& c) {
                // Geography would block this address too, but the row expects that it is not even
                // asked: a block found in the local lists saves the lookup.
                c.engine->filterRules().setFilterWild(".tracker.example", T::Profiling);
                c.geo.blockedCountry[kPublic] = "zz";
            })
            .blocks(T::Profiling, "x.tracker.example"),
        Row("with a host: a local address is allowed and cached").flow("192.168.1.10", "nas.example").cachesAllowed(),
        Row("with a host: geography allows and caches").flow(kPublic, "fine.example").cachesAllowed().asksGeo(),
        Row("with a host: geography blocks")
            .flow(kPublic, "fine.example")
            .given([](Context& c) { c.geo.blockedCountry[kPublic] = "zz"; })
            .blocks(T::Geofence)
            .asksGeo(),
        Row("with a host: a pending country allows without caching")
            .flow(kPublic, "fine.example")
            .given([](Context& c) { c.geo.pending.insert(kPublic); })
            .asksGeo(),
        Row("without a host: a local address is allowed and cached").flow("192.168.1.10").cachesAllowed(),
        Row("without a host: 127.0.0.1 is no local address").flow("127.0.0.1").blocks(T::Suspect),
        Row("without a host: DDS network").flow("192.0.2.9").blocks(T::Persistence),
        Row("without a host: DDS address").flow("203.0.113.250").blocks(T::Persistence),
        Row("without a host: a bare public address is Suspect, before geography")
            .flow(kPublic)
            .given([](Context& c) { c.geo.blockedCountry[kPublic] = "zz"; })
            .blocks(T::Suspect),
        Row("without a host: IPv6 is checked, cached and reported expanded").flow("2001:db8::1").blocks(T::Suspect),
        Row("without a host: IPv6 local").flow("FD00::5").cachesAllowed(),
        Row("without a host: text that is no address goes to geography")
            .flow("not-an-address")
            .cachesAllowed()
            .asksGeo(),

        // ---- category switches, after the block check
        Row("a switched-off category allows").flow(kPublic).given([](Context& c) {
            // The flow is found Suspect and then let through by the switch. It leaves no trace: no
            // report, no blocked entry, and no allowed entry either, so switching the category on
            // again takes effect with the next flow.
            c.settings.appSettings = {{T::Suspect, false}};
        }),
        Row("a category absent from the switches is enforced")
            .flow(kPublic)
            .given([](Context& c) {
                // A category missing from the map counts as switched on. Here the map has one
                // entry, for Advertising, and Suspect is still enforced; reading a missing entry
                // as false would turn off whatever the settings do not mention.
                c.settings.appSettings = {{T::Advertising, false}};
            })
            .blocks(T::Suspect),
        Row("a switched-on category is enforced")
            .flow(kPublic)
            .given([](Context& c) {
                c.settings.appSettings = {{T::Suspect, true}};
            })
            .blocks(T::Suspect),
        Row("the switch applies to cached blocks too")
            .flow(kPublic)
            .given([](Context& c) {
                // The switch is looked at after the cache has answered, and it does not delete the
                // entry.
                c.engine->blockedCache().insert(record(T::BotNet, kPublic));
                c.settings.appSettings = {{T::BotNet, false}};
            })
            .keepsBlockedEntry(),
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new engine for each row: caches, rules and reports left by one row would change the
        // result of the next.
        Context c;
        row.setup(c);
        ProcessDetails process;
        // Without a process the details stay empty, and the report must then carry pid 0 and an
        // empty name.
        if (row.process) {
            process.pid = 4242;
            process.name = row.process;
        }
        const TrafficResult r = c.engine->trafficFilter().evaluate(flowTo(row.ip, row.port), row.domain, process);

        // The form under which results, records, reports and both caches know the address. For
        // "2001:db8::1" it is the expanded text; for IPv4 and for text that is no address
        // expandIPv6 gives nothing and the original is kept.
        const std::string key = IPHelper::expandIPv6(row.ip).value_or(row.ip);
        EXPECT_EQ(r.verdict, row.verdict);
        EXPECT_EQ(r.ipAddress, key);
        EXPECT_EQ(r.domain, row.domain);
        EXPECT_EQ(r.port, row.port);
        EXPECT_EQ(r.fromCache, row.fromCache);
        if (row.verdict == FlowVerdict::drop) {
            // Must stop the test here, since the lines below read through the record.
            ASSERT_TRUE(r.blocked);
            EXPECT_EQ(r.blocked->type, row.type);
            // A Geofence record comes from the geography answer, so the check is on the country
            // the row planted there, and not on the host.
            if (row.type != T::Geofence) {
                EXPECT_EQ(r.blocked->host, row.host);
            } else {
                EXPECT_EQ(r.blocked->country, std::optional<std::string>("zz"));
            }
            EXPECT_EQ(r.blocked->ipAddress, key);
        } else {
            EXPECT_FALSE(r.blocked);
        }
        // Stops on a mismatch because reports[0] is read next, which needs at least one element.
        ASSERT_EQ(static_cast<int>(c.notifier.reports.size()), row.reports);
        if (row.reports == 1) {
            const Report& rep = c.notifier.reports[0];
            EXPECT_EQ(rep.type, row.type);
            EXPECT_EQ(rep.pid, row.process ? 4242 : 0);
            EXPECT_EQ(rep.ip, key);
            // Compared with the name of the flow, not with the host of the record: for blocks by
            // address the two differ.
            EXPECT_EQ(rep.host, row.domain);
            EXPECT_EQ(rep.processName, row.process.value_or(""));
            // Holds because the rows keep the default port; a row with another port would need its
            // own expectation here.
            EXPECT_EQ(rep.port, 443);
            EXPECT_EQ(rep.hasGeo, row.type == T::Geofence);
        }
        // Tells whether the cache has anything at all, so for rows that plant an entry it shows
        // that the entry survived, not that nothing was added.
        EXPECT_EQ(c.engine->blockedCache().count() > 0, row.blockedCached);
        EXPECT_EQ(c.engine->allowedCache().contains(key), row.allowedCached);
        EXPECT_EQ(!c.geo.asked.empty(), row.geoAsked);
    }
}

TEST(TrafficDecision, FlowsThatAreNotDecided) {
    Context c;
    c.settings.domainBlackList = {kPublic};
    platform::FilterSocketFlow noEndpoint = flowTo(kPublic);
    // With no remote endpoint there is no address to judge. The flow is allowed although
    // "bad.example" was handed in, and the result stays empty, including the domain, rather than
    // repeating the input.
    noEndpoint.remoteEndpoint.reset();
    // Both forms of evaluate, with and without process details, have to leave early in the same
    // way.
    for (const TrafficResult& r : {c.engine->trafficFilter().evaluate(noEndpoint, std::string("bad.example")),
                                   c.engine->trafficFilter().evaluate(noEndpoint, std::string("bad.example"), {})}) {
        EXPECT_EQ(r.verdict, FlowVerdict::allow);
        EXPECT_FALSE(r.blocked);
        EXPECT_TRUE(r.ipAddress.empty());
        EXPECT_FALSE(r.port);
        EXPECT_FALSE(r.domain);
        EXPECT_FALSE(r.fromCache);
    }
    EXPECT_TRUE(c.notifier.reports.empty());
}

TEST(TrafficDecision, FirstBlockReportsOnceThenTheCacheAnswers) {
    Context c;
    // A public address without a name is Suspect, so the block needs no rules at all. The second
    // flow is the same in every respect, and the difference in fromCache and the single report
    // come from the cache alone.
    const auto first = c.engine->trafficFilter().evaluate(flowTo(kPublic), std::nullopt, {});
    const auto second = c.engine->trafficFilter().evaluate(flowTo(kPublic), std::nullopt, {});
    EXPECT_EQ(first.verdict, FlowVerdict::drop);
    EXPECT_FALSE(first.fromCache);
    EXPECT_EQ(second.verdict, FlowVerdict::drop);
    EXPECT_TRUE(second.fromCache);
    EXPECT_EQ(second.blocked, first.blocked);
    EXPECT_EQ(c.notifier.reports.size(), 1u);

    // Switching the category off lets the next flow through although the block is cached.
    c.settings.appSettings = {{T::Suspect, false}};
    // The cached block is still found for this flow; the changed setting is read anew and
    // overrules it, so a user's switch needs no emptied cache.
    EXPECT_EQ(c.engine->trafficFilter().evaluate(flowTo(kPublic), std::nullopt, {}).verdict, FlowVerdict::allow);

    // After a reload empties the caches the flow is checked in full again.
    c.settings.appSettings.clear();
    // The switch is cleared first, otherwise the third flow would be allowed. With the entry gone
    // the block counts as new again, which gives the second report.
    c.engine->clearVerdictCaches();
    const auto third = c.engine->trafficFilter().evaluate(flowTo(kPublic), std::nullopt, {});
    EXPECT_FALSE(third.fromCache);
    EXPECT_EQ(c.notifier.reports.size(), 2u);
}

// Two names on one address (a CDN serves many): a block holds for the name it was made for. A harmless
// name is decided on its own, before or after the blocked one; a second blocked name makes its own record;
// each is answered from the cache when asked for again; a flow without a name keeps the address's block.
TEST(TrafficDecision, ABlockHoldsForItsOwnNameOnASharedAddress) {
    // One flow to kPublic within a case. The steps of a case share an engine, so their order
    // matters: each is judged against what the earlier ones left in the caches.
    struct Step {
        std::optional<std::string> name;
        FlowVerdict verdict;
        // False for allowed steps even when the name is repeated, because the flag marks cached
        // blocks and not cached permissions.
        bool fromCache;
        ThreatType type = T::None;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        // The number of blocks that were new, and so the number of dropped steps with fromCache
        // false. In the first case three steps drop but two come from the cache, which leaves 1.
        // Its nameless flow would be Suspect on its own; DenyList shows that it took over the
        // block of the address.
        std::size_t reports;
    };
    const auto drop = FlowVerdict::drop;
    const auto allow = FlowVerdict::allow;
    const Case cases[] = {
        {"a harmless name after a blocked one",
         {{"bad2.example", drop, false, T::DenyList},
          {"okname.example", allow, false},
          {"okname.example", allow, false},
          {"BAD2.example", drop, true, T::DenyList},
          {std::nullopt, drop, true, T::DenyList}},
         1},
        {"a harmless name before a blocked one",
         {{"okname.example", allow, false},
          {"bad2.example", drop, false, T::DenyList},
          {"okname.example", allow, false},
          {"bad2.example", drop, true, T::DenyList}},
         1},
        {"two blocked names, each with its own record",
         {{"bad1.example", drop, false, T::DenyList},
          {"bad2.example", drop, false, T::DenyList},
          {"bad1.example", drop, true, T::DenyList},
          {"bad2.example", drop, true, T::DenyList},
          {"ads.example", drop, false, T::Advertising}},
         3},
        {"a name of a switched-off category after a neighbour's block",
         {{"bad2.example", drop, false, T::DenyList}, {"video.example", allow, false}},
         1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Context c;
        // The same lists and switches serve all cases, so a name behaves alike wherever it
        // appears: bad1 and bad2 are denied by the user, ads by a rule, and okname matches
        // nothing.
        c.settings.domainBlackList = {"bad1.example", "bad2.example"};
        // video.example is listed but its category is off. If the neighbour's cached block were
        // applied to it, it would be dropped as DenyList, a category that is still on.
        c.settings.appSettings = {{T::Video, false}};
        c.engine->filterRules().setFilterList("ads.example", T::Advertising);
        c.engine->filterRules().setFilterList("video.example", T::Video);
        for (std::size_t i = 0; i < k.steps.size(); ++i) {
            const Step& step = k.steps[i];
            const auto r = c.engine->trafficFilter().evaluate(flowTo(kPublic), step.name,
                                                              ProcessDetails{7, std::string("browser")});
            EXPECT_EQ(r.verdict, step.verdict) << "step " << i << " " << step.name.value_or("(no name)");
            EXPECT_EQ(r.fromCache, step.fromCache) << "step " << i << " " << step.name.value_or("(no name)");
            // The verdict was compared above without stopping, so the record is tested before it
            // is read; a wrong verdict is then reported as a failure instead of ending in a null
            // access.
            if (step.verdict == drop && r.blocked) {
                EXPECT_EQ(r.blocked->type, step.type) << "step " << i;
            }
        }
        ASSERT_EQ(c.notifier.reports.size(), k.reports);
        for (const Report& rep : c.notifier.reports) {
            EXPECT_EQ(rep.ip, kPublic);
        }
    }
}

// Names that never stop coming at one address (random subdomains under a wildcard rule) keep the cache
// bounded; the newest ones are still answered from it.
TEST(TrafficDecision, AnAddressKeepsABoundedNumberOfBlockedNames) {
    Context c;
    c.settings.wildcardDomainBlackList = {"evil.example"};
    // Ten names more than one address may hold, so the limit is really passed. It is taken from
    // the service and not written as a number, and the test follows if the limit changes.
    const std::size_t names = BlockedCacheService::kNamesPerAddress + 10;
    for (std::size_t i = 0; i < names; ++i) {
        // "n0.evil.example", "n1.evil.example" and so on all end in the denied suffix, yet each
        // name is new to the cache.
        c.engine->trafficFilter().evaluate(flowTo(kPublic), "n" + std::to_string(i) + ".evil.example", {});
    }
    // Exactly the limit, not less: room is made by dropping some entries and not by emptying the
    // address.
    EXPECT_EQ(c.engine->blockedCache().count(), BlockedCacheService::kNamesPerAddress);
    // Each name was a new block and was reported once; the bound applies to the cache and does not
    // hold back reports.
    EXPECT_EQ(c.notifier.reports.size(), names);
    // names - 1 is the index of the last name added. Had the cache refused new names when full,
    // this flow would be blocked afresh and fromCache would be false.
    const auto newest =
        c.engine->trafficFilter().evaluate(flowTo(kPublic), "n" + std::to_string(names - 1) + ".evil.example", {});
    EXPECT_TRUE(newest.fromCache);
}

// Three flows to kLocal in turn: the denied program, another one, then the denied one again. A
// local address is allowed by itself, so the drops can only come from the process rule, and the
// second flow would fail if the cached block held for the address as a whole.
TEST(TrafficDecision, ProcessBlockIsNotPinnedOnOtherPrograms) {
    Context c;
    c.settings.processBlackList = {"Tracker"};
    ProcessDetails tracker{7, std::string("Tracker")};
    ProcessDetails mail{8, std::string("Mail")};
    const auto blocked = c.engine->trafficFilter().evaluate(flowTo(kLocal), std::nullopt, tracker);
    EXPECT_EQ(blocked.verdict, FlowVerdict::drop);
    EXPECT_EQ(blocked.blocked->type, T::Process);
    // Another program to the same address is judged on its own (the local address is allowed) ...
    EXPECT_EQ(c.engine->trafficFilter().evaluate(flowTo(kLocal), std::nullopt, mail).verdict, FlowVerdict::allow);
    // ... and the denied program stays denied, from the cache, although the address is now cached as allowed.
    const auto again = c.engine->trafficFilter().evaluate(flowTo(kLocal), std::nullopt, tracker);
    // After Mail the address sits in both caches. The allowed record must not answer for Tracker,
    // whose own cached block still applies.
    EXPECT_EQ(again.verdict, FlowVerdict::drop);
    EXPECT_EQ(again.blocked->type, T::Process);
    // Two drops but one report: the second came from the cached block.
    EXPECT_EQ(c.notifier.reports.size(), 1u);
}

TEST(TrafficDecision, AllowedRecordAndOddPorts) {
    Context c;
    auto r = c.engine->trafficFilter().evaluate(flowTo("192.168.1.10", "8080"), std::nullopt, {});
    EXPECT_EQ(r.verdict, FlowVerdict::allow);
    // A flow that passes leaves a record under its address. With no name and no geography asked,
    // the name and country are empty texts, and the counters start at 0.
    const auto allowed = c.engine->allowedCache().find("192.168.1.10");
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->ipAddress, "192.168.1.10");
    EXPECT_EQ(allowed->dnsName, "");
    EXPECT_EQ(allowed->country, "");
    EXPECT_EQ(allowed->timeStamp, kNow);
    // The same moment as a Julian date: seconds divided by the 86400 of a day, plus 2440587.5, the
    // Julian date of the Unix epoch. For kNow this is 19675.926 + 2440587.5, about 2460263.426.
    EXPECT_DOUBLE_EQ(allowed->julian, kNow / 86400.0 + 2440587.5);
    EXPECT_EQ(allowed->port, 8080);
    EXPECT_EQ(allowed->bytesOut, 0);
    EXPECT_EQ(allowed->requests, 0);

    // A port text that is no number is reported as 0.
    r = c.engine->trafficFilter().evaluate(flowTo(kPublic, "http"), std::nullopt, {});
    EXPECT_EQ(r.verdict, FlowVerdict::drop);
    // The result keeps the port as the flow gave it, while the report needs a number. Text that
    // cannot be read as one must neither throw nor keep the block from being reported.
    EXPECT_EQ(r.port, std::optional<std::string>("http"));
    ASSERT_EQ(c.notifier.reports.size(), 1u);
    EXPECT_EQ(c.notifier.reports[0].port, 0);
}

TEST(TrafficDecision, DenyListNetworkHitIsLoggedWithItsFamily) {
    Context c;
    c.settings.domainBlackList = {"10.1.2."};
    // Must exist before the first flow, or that flow's line would be missing from the comparison.
    testsupport::LogCapture log;
    c.engine->trafficFilter().evaluate(flowTo("10.1.2.77"), std::nullopt, {});
    c.settings.domainBlackList = {"10.1.2.78"};
    c.engine->trafficFilter().evaluate(flowTo("10.1.2.78"), std::nullopt, {});
    // The entries pass through normalizeEntries first, since lengths such as /16 and /48 are not
    // in the prefix form that the lists above are written in.
    c.settings.domainBlackList = IPHelper::normalizeEntries({"198.51.0.0/16", "2001:db8:5::/48"});
    c.engine->trafficFilter().evaluate(flowTo("198.51.7.7"), std::nullopt, {});
    c.engine->trafficFilter().evaluate(flowTo("2001:db8:5::9"), std::nullopt, {});
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Agent: IPv4 Deny match => 10.1.2.77", "Agent: IPv4 Deny match => 198.51.7.7",
                                        "Agent: IPv6 Deny match => 2001:0db8:0005:0000:0000:0000:0000:0009"}));
}

// Flows decided on several threads while rules load, caches empty and the settings change: every verdict
// is one of the possible ones and nothing tears (the thread sanitizer preset checks the locking).
TEST(TrafficDecision, ConcurrentFlowsLoadsAndReloads) {
    FakeGeo geo;
    RecordingNotifier notifier; // only written under the lock below
    std::mutex notifierMutex;
    // Puts a lock around the plain recorder, whose vector would otherwise be written by four
    // deciding threads at once. It holds references, so the recorder and the mutex have to outlive
    // the engine; they are declared before it.
    struct LockedNotifier : EventNotifier {
        RecordingNotifier& inner;
        std::mutex& m;
        LockedNotifier(RecordingNotifier& i, std::mutex& mm) : inner(i), m(mm) {}
        void notifyEvent(ThreatType t, std::int64_t p, const std::string& ip, const std::optional<std::string>& h,
                         const std::string& n, std::int64_t port, const std::optional<GeoClass>& g) override {
            std::lock_guard lock(m);
            inner.notifyEvent(t, p, ip, h, n, port, g);
        }
    } locked(notifier, notifierMutex);
    std::mutex settingsMutex;
    std::shared_ptr<const AgentDefaultsSnapshot> settings = std::make_shared<const AgentDefaultsSnapshot>();
    // Hands out a copy of the shared pointer under the lock. A flow that is being decided keeps
    // its snapshot alive and unchanged even if the writer puts a new one in place meanwhile.
    FilterEngine engine(geo, locked, [&] {
        std::lock_guard lock(settingsMutex);
        return settings;
    });

    // Set before the threads start, and not touched by the writer, so there is no moment at which
    // a host of these flows is unlisted and could rightly be allowed.
    engine.filterRules().setFilterWild(".listed.example", T::Advertising);
    std::atomic<bool> stop{false};
    // Counted in an atomic and checked once after the joins, instead of an assertion for each of
    // the thousands of flows.
    std::atomic<int> wrong{0};
    std::vector<std::thread> flows;
    for (int t = 0; t < 4; ++t) {
        flows.emplace_back([&, t] {
            for (int i = 0; i < 3000 && !stop.load(); ++i) {
                const std::string host = "h" + std::to_string(i % 50) + ".listed.example";
                const auto r = engine.trafficFilter().evaluate(flowTo("203.0.113." + std::to_string(i % 200)), host,
                                                               ProcessDetails{t, std::string("app")});
                // The host is listed from the start, so every flow is dropped, as Advertising, or as DenyList
                // once the deny list names it.
                if (r.verdict != FlowVerdict::drop ||
                    (r.blocked->type != T::Advertising && r.blocked->type != T::DenyList)) {
                    ++wrong;
                }
            }
        });
    }
    // In each round it loads rules, adds an address, empties the caches and swaps the settings,
    // which covers the kinds of change a running engine has to bear.
    std::thread writer([&] {
        for (int round = 0; round < 20; ++round) {
            FilterRulesBatch batch;
            for (int i = 0; i < 200; ++i) {
                // Names such as "r3-17.example", like the addresses added below, are not used by
                // the flows. They make the tables grow under the readers without adding a further
                // correct verdict.
                batch.filterList.emplace_back("r" + std::to_string(round) + "-" + std::to_string(i) + ".example",
                                              T::Profiling);
            }
            engine.filterRules().addRules(batch);
            engine.blockedCheck().addIPEntries({{"198.51.100." + std::to_string(round) + "/32", T::BotNet}});
            engine.clearVerdictCaches();
            auto next = std::make_shared<AgentDefaultsSnapshot>();
            // Odd rounds deny h1.listed.example and even rounds take it away again, so that host
            // moves between DenyList and Advertising; which one a flow gets depends on timing, and
            // both count as right.
            if (round % 2) next->domainBlackList = {"h1.listed.example"};
            // Taken after the snapshot is complete, so the deciding threads wait for a pointer
            // assignment and not for its construction.
            std::lock_guard lock(settingsMutex);
            settings = next;
        }
    });
    writer.join();
    // The flows are needed only while something changes under them. Setting the flag before the
    // joins ends threads that still have rounds left.
    stop = true;
    for (auto& t : flows)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// An allowed record holds for the name its flow had: a flow with another name (or none) is decided afresh,
// and its verdict takes the record's place. The names of each row's first flow are deny-listed after it (as
// if the user added them and no reload had run yet), so a second flow let through with them was answered by
// the cache.
TEST(TrafficDecision, AllowedCacheHoldsOnlyForTheNameItWasMadeFor) {
    using Name = std::optional<std::string>;
    struct Case {
        std::string name;
        std::string ip;
        // The flows of a case share one engine, and a result depends on the record the flow before
        // it left.
        std::vector<Name> flows;            // to ip, one after the other; all but the last must pass
        std::optional<ThreatType> lastWant; // none: the last flow passes
        // Chosen to hit the first flow's name, or its address where it has no name. If the last
        // flow passes all the same, the allowed cache must have answered; checked in full it would
        // be DenyList.
        std::vector<std::string> deniedAfterFirst = {"cdn.example"};
    };
    // In the case with news.example, cdn.example is allowed and recorded, then denied;
    // news.example passes and takes over the record; cdn.example comes back, finds no record for
    // its name and is blocked as DenyList. Had the first record stayed beside the new one, that
    // last flow would pass.
    const std::vector<Case> cases = {
        {"same name", kPublic, {"cdn.example", "cdn.example"}, std::nullopt},
        {"same name in other letter case", kPublic, {"CDN.Example", "cdn.EXAMPLE"}, std::nullopt},
        {"other name, listed", kPublic, {"cdn.example", "evil.example"}, T::Phishing},
        {"other name, listed, in capitals", kPublic, {"cdn.example", "EVIL.EXAMPLE"}, T::Phishing},
        {"other name, unlisted: its record replaces the first",
         kPublic,
         {"cdn.example", "news.example", "cdn.example"},
         T::DenyList},
        {"no name after a name", kPublic, {"cdn.example", std::nullopt}, T::Suspect},
        {"a name after no name", kLocal, {std::nullopt, "cdn.example"}, T::DenyList},
        {"no name after no name", kLocal, {std::nullopt, std::nullopt}, std::nullopt, {kLocal}},
    };
    for (const Case& k : cases) {
        Context c;
        c.engine->filterRules().setFilterList("evil.example", T::Phishing);
        for (std::size_t i = 0; i < k.flows.size(); ++i) {
            const TrafficResult r = c.engine->trafficFilter().evaluate(flowTo(k.ip), k.flows[i], {});
            const bool last = i + 1 == k.flows.size();
            // Flows before the last must pass in any case, as they set up the record that the last
            // one is tested against.
            if (!last || !k.lastWant) {
                EXPECT_EQ(r.verdict, FlowVerdict::allow) << k.name << ", flow " << i;
            } else {
                EXPECT_EQ(r.verdict, FlowVerdict::drop) << k.name;
                ASSERT_TRUE(r.blocked) << k.name;
                EXPECT_EQ(r.blocked->type, *k.lastWant) << k.name;
                EXPECT_FALSE(r.fromCache) << k.name;
            }
            // After the first flow, not before: earlier it would block that flow and no allowed
            // record would come about.
            if (i == 0) c.settings.domainBlackList = k.deniedAfterFirst;
        }
        // At most the last flow is blocked, so the count also shows that the earlier ones caused
        // no report.
        EXPECT_EQ(c.notifier.reports.size(), k.lastWant ? 1u : 0u) << k.name;
    }
}

// Flows to a newly blocked address decided at the same moment on several threads (as on several queues):
// exactly one of them finds the block new and reports it; the others are answered from the cache.
TEST(TrafficDecision, ConcurrentDecidersReportANewBlockOnce) {
    FakeGeo geo;
    // An atomic counter suffices in place of a lock, because the reports are only counted.
    struct CountingNotifier : EventNotifier {
        std::atomic<int> reports{0};
        void notifyEvent(ThreatType, std::int64_t, const std::string&, const std::optional<std::string>&,
                         const std::string&, std::int64_t, const std::optional<GeoClass>&) override {
            reports++;
        }
    } notifier;
    auto settings = std::make_shared<const AgentDefaultsSnapshot>();
    // The callback reads the shared pointer without a lock; that holds as long as nothing assigns
    // settings while the threads run.
    FilterEngine engine(geo, notifier, [&] { return settings; });
    engine.filterRules().setFilterList("ads.example", T::Advertising);

    constexpr int kThreads = 4;
    constexpr int kAddresses = 400;
    // Even addresses have no name (a Suspect block by address), odd ones the listed name (a block by name).
    auto address = [](int i) { return "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250); };
    auto name = [](int i) { return i % 2 ? std::optional<std::string>("ads.example") : std::nullopt; };
    // One counter for each address. The total alone could hide an address reported twice beside
    // another that was never reported.
    std::vector<std::atomic<int>> newBlocks(kAddresses);
    std::atomic<int> allowed{0};
    std::barrier sync(kThreads);
    std::vector<std::thread> deciders;
    for (int t = 0; t < kThreads; ++t) {
        deciders.emplace_back([&] {
            const ProcessDetails curl{42, std::string("curl")};
            for (int i = 0; i < kAddresses; ++i) {
                // The barrier is used again for each of the 400 addresses. Without it the threads
                // would drift apart, and the later ones would find a finished cache entry instead
                // of competing to make it.
                sync.arrive_and_wait(); // every thread at the same address at once
                const FlowDecision d = engine.evaluate(flowTo(address(i)), name(i), curl);
                if (!d.drop) allowed++;
                // A block that did not come from the cache is the deciding thread's claim to have
                // found it first. If looking up and inserting were not one step, two threads could
                // both make this claim.
                if (d.blockType && !d.fromCache) newBlocks[static_cast<std::size_t>(i)]++;
            }
        });
    }
    for (auto& t : deciders)
        t.join();
    EXPECT_EQ(allowed.load(), 0);
    for (int i = 0; i < kAddresses; ++i) {
        EXPECT_EQ(newBlocks[static_cast<std::size_t>(i)].load(), 1) << address(i);
    }
    // Ties the reports to the claims above: one new block and one report for each address, so the
    // threads that lost the race stay silent.
    EXPECT_EQ(notifier.reports.load(), kAddresses);
}

// A country block is cached under the flow's address even when the geo-IP answer names the address in
// another form, so that the next flow is served from the cache and not reported again.
TEST(TrafficDecision, CountryBlockIsCachedUnderTheFlowAddress) {
    // Answers with the short form "2001:db8::5", while the engine looks addresses up in their
    // expanded form. Stored as it comes, the record would not be found again, and the second flow
    // would be blocked and reported afresh.
    struct ShortFormGeo : GeoLookup {
        GeoLookupResult lookup(const std::string&) override {
            GeoLookupResult r;
            r.blocked = true;
            r.blockedClass = record(T::Geofence, "2001:db8::5", "far.example");
            r.blockedClass->country = "zz";
            // An empty GeoClass is enough: present, but with no address to take the right form
            // from.
            r.geo = GeoClass{};
            return r;
        }
    } geo;
    RecordingNotifier notifier;
    auto settings = std::make_shared<const AgentDefaultsSnapshot>();
    FilterEngine engine(geo, notifier, [&] { return settings; });
    const auto first = engine.trafficFilter().evaluate(flowTo("2001:db8::5"), std::string("far.example"), {});
    const auto second = engine.trafficFilter().evaluate(flowTo("2001:db8::5"), std::string("far.example"), {});
    // The record is brought into the flow's form, and the country from the answer is kept.
    EXPECT_EQ(first.blocked->ipAddress, "2001:0db8:0000:0000:0000:0000:0000:0005");
    EXPECT_EQ(first.blocked->country, std::optional<std::string>("zz"));
    EXPECT_TRUE(second.fromCache);
    EXPECT_EQ(notifier.reports.size(), 1u);
}

// The engine as the data-filter provider sees it.
TEST(TrafficDecision, EngineAnswersTheProvider) {
    Context c;
    // The list goes to the provider without its empty entry, since the empty text is contained in
    // any process name.
    c.settings.processWhiteList = {"", "Acme"};
    c.settings.restrictions = Restrictions{.training = true};
    EXPECT_EQ(c.engine->processWhiteList(), std::vector<std::string>{"Acme"}); // no empty entry: it allows all
    EXPECT_TRUE(c.engine->trainingMode());
    // Without any restrictions training mode is off; a missing value must not be read as on.
    c.settings.restrictions.reset();
    EXPECT_FALSE(c.engine->trainingMode());

    // The provider's entry point gives a short answer of drop, type and cache flag. It has to
    // agree with the full result: the first flow is a new block, the second comes from the cache
    // and adds no report.
    FlowDecision d = c.engine->evaluate(flowTo(kPublic), std::nullopt, ProcessDetails{7, std::string("curl")});
    EXPECT_TRUE(d.drop);
    EXPECT_EQ(d.blockType, T::Suspect);
    EXPECT_FALSE(d.fromCache);
    d = c.engine->evaluate(flowTo(kPublic), std::nullopt, ProcessDetails{7, std::string("curl")});
    EXPECT_TRUE(d.fromCache);
    EXPECT_EQ(c.notifier.reports.size(), 1u);
    EXPECT_EQ(c.notifier.reports[0].pid, 7);
    d = c.engine->evaluate(flowTo("192.168.1.10"), std::nullopt, ProcessDetails{});
    EXPECT_FALSE(d.drop);
    // An allowed flow has no block type at all, which a caller can tell from a type of None.
    EXPECT_FALSE(d.blockType);

    // A flow whose socket is not on this machine has no process: logged, and decided all the same.
    const ProcessDetails none = c.engine->processDetails(flowTo("192.0.2.200"));
    EXPECT_FALSE(none.pid);
    EXPECT_FALSE(none.name);
}

// Network entries as the app stores them, read from a suite by the daemon's loader: each length blocks (deny
// list) or opens (allow list) exactly the addresses it covers, no more and no fewer. Addresses outside
// sit in the same /24 where the length allows, since every length was once read as /24.
TEST(UserNetworkEntries, EachLengthDecidesExactlyTheAddressesItCovers) {
    struct Case {
        const char* entry;
        const char* inside;
        const char* outside;
    };
    const Case cases[] = {
        {"0.0.0.0/0", "198.51.100.7", "2001:db8::7"},
        {"203.0.0.0/8", "203.200.1.1", "204.0.0.1"},
        {"203.0.0.0/16", "203.0.113.7", "203.1.113.7"},
        {"198.51.100.0/24", "198.51.100.200", "198.51.101.1"},
        {"198.51.100.200/30", "198.51.100.203", "198.51.100.204"},
        {"198.51.100.0/32", "198.51.100.0", "198.51.100.1"},
        {"198.51.100.77/32", "198.51.100.77", "198.51.100.76"},
        {"2001:db8::/32", "2001:db8:ffff::1", "2001:db9::1"},
        {"2001:DB8:10::/48", "2001:db8:10:ffff::1", "2001:db8:11::1"},
        {"2001:db8:10::10/128", "2001:db8:10::10", "2001:db8:10::11"},
    };
    test::TempDir dir("tw-user-networks");
    auto suite = platform::DefaultsSuite::openFile(dir.path() / "suite.json");
    ASSERT_TRUE(suite);
    // Writes a list of one entry as JSON text under the given key, replacing what was there. A
    // failed write ends this helper and marks the test as failed, but the caller goes on.
    auto store = [&](const char* key, const char* entry) {
        const nlohmann::json rows =
            nlohmann::json::array({{{"domain", entry}, {"type", "domain"}, {"managed", false}, {"title", ""}}});
        ASSERT_TRUE(suite->set(key, rows.dump()));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        {
            // Deny list: a named host at an address inside is refused as the user's; outside it passes.
            store(AgentDefaults::DenyRulesKey, c.entry);
            // Created after the entry is stored, so the snapshot is made from it. The path from
            // the stored text through the loader to the verdict is thus covered, and not just the
            // matching.
            AgentDefaults defaults(suite);
            Context ctx;
            // Borrows the geography and notifier of ctx but takes its settings from the loaded
            // defaults instead of ctx.settings.
            FilterEngine engine(
                ctx.geo, ctx.notifier, [&] { return defaults.snapshot(); }, DDSAddresses{}, [] { return kNow; });
            // The flow has a name so that the outside address can pass: without one, a public
            // address would be Suspect inside and outside alike, and the drop would say nothing
            // about the network.
            const TrafficResult in = engine.trafficFilter().evaluate(flowTo(c.inside), std::string("news.example"), {});
            EXPECT_EQ(in.verdict, FlowVerdict::drop) << c.inside;
            ASSERT_TRUE(in.blocked);
            EXPECT_EQ(in.blocked->type, T::DenyList);
            const TrafficResult out =
                engine.trafficFilter().evaluate(flowTo(c.outside), std::string("news.example"), {});
            EXPECT_EQ(out.verdict, FlowVerdict::allow) << c.outside;
            // The two lists are tested one at a time, so the deny entry has to go before the allow
            // entry is loaded.
            ASSERT_TRUE(suite->remove(AgentDefaults::DenyRulesKey));
        }
        {
            // Allow list: a bare address inside is opened; outside it stays suspect.
            store(AgentDefaults::AllowRulesKey, c.entry);
            AgentDefaults defaults(suite);
            Context ctx;
            FilterEngine engine(
                ctx.geo, ctx.notifier, [&] { return defaults.snapshot(); }, DDSAddresses{}, [] { return kNow; });
            // Here the flow has no name, the reverse of the deny part: the address would be
            // dropped as Suspect by itself, so passing shows that the entry covers it.
            EXPECT_EQ(engine.trafficFilter().evaluate(flowTo(c.inside), std::nullopt, {}).verdict, FlowVerdict::allow)
                << c.inside;
            const TrafficResult out = engine.trafficFilter().evaluate(flowTo(c.outside), std::nullopt, {});
            EXPECT_EQ(out.verdict, FlowVerdict::drop) << c.outside;
            ASSERT_TRUE(out.blocked);
            // Suspect is the normal outcome for a bare public address, so the entry has neither
            // opened the address nor changed the reason for its block.
            EXPECT_EQ(out.blocked->type, T::Suspect);
            // Otherwise the next case would start with this allow entry still stored, and its deny
            // part could be let through by it.
            ASSERT_TRUE(suite->remove(AgentDefaults::AllowRulesKey));
        }
    }
}

} // namespace
} // namespace tw
