// Names learnt from DNS answers deciding flows, end to end inside the process: the query and answer go as
// frames through the packet filter into the name cache, a flow to the answered address goes through the data
// filter (on an idle flow interceptor: its verdicts go nowhere) into the real engine with rules and user
// lists. What counts is whether a block was recorded, of which category, under which name.

#include "com_tarnwick_macos_agent_filter/filter/FilterDataProvider.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterEngine.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterPacketProvider.h"
#include "tests/com_tarnwick_macos_agent_filter/filter/ThreatTypePrinter.h"
#include "tests/support/DnsFrames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tw {
namespace {

using T = ThreatType;
using namespace tw::testing;

struct AllowEverywhere : GeoLookup {
    GeoLookupResult lookup(const std::string&) override { return {}; }
};

struct SilentNotifier : EventNotifier {
    std::vector<std::optional<std::string>> reportedHosts;
    void notifyEvent(ThreatType, std::int64_t, const std::string&, const std::optional<std::string>& host,
                     const std::string&, std::int64_t, const std::optional<GeoClass>&) override {
        reportedHosts.push_back(host);
    }
};

struct RecordingServices : FilterProviderServices {
    std::vector<FlowBlockEvent> events;
    void addEvent(const FlowBlockEvent& e) override { events.push_back(e); }
};

struct Scene {
    AgentDefaultsSnapshot settings;
    AllowEverywhere geo;
    SilentNotifier notifier;
    FilterEngine engine{geo, notifier, [this] { return std::make_shared<const AgentDefaultsSnapshot>(settings); }};
    RecordingServices services;
    DNSQuery queries;
    DNSCacheService names;
    FilterPacketProvider packets{nullptr, queries, names};
    platform::FlowInterceptor interceptor{platform::FlowInterceptorOptions{}};
    FilterDataProvider provider{interceptor, engine, services, names};
    std::uint16_t nextId = 1;

    Scene() {
        packets.startFilter(nullptr);
        // The filters file: an exact name, a suffix and a pattern, written as a rules file may write them.
        FilterRulesBatch rules;
        rules.filterList = {{"ads.example.com", T::Advertising}, {"Evil.Example.test", T::Phishing}};
        rules.filterWild = {{".tracker.example", T::Profiling}};
        rules.filterCard = {{"img.*.example.org", T::Profiling}};
        engine.filterRules().addRules(rules);
        settings.domainBlackList = {"Denied.Example"};
    }

    /// A program asks for `question` and gets `records`.
    void answer(const std::string& question, const std::vector<DnsRecord>& records) {
        const std::uint16_t id = nextId++;
        packets.handlePacket(platform::InterfaceType::wiredEthernet,
                             ipv4Frame(40000, 53, dnsMessage(id, false, question)));
        packets.handlePacket(platform::InterfaceType::wiredEthernet,
                             ipv4Frame(53, 40000, dnsMessage(id, true, question, records)));
    }

    /// A flow to the address; the event it recorded, if any.
    std::optional<FlowBlockEvent> connect(const std::string& ip) {
        engine.clearVerdictCaches(); // each row decides afresh
        platform::FilterSocketFlow f;
        f.remoteEndpoint = platform::HostEndpoint{ip, "443"};
        f.localEndpoint = platform::HostEndpoint{"192.0.2.1", "50000"};
        const std::size_t before = services.events.size();
        provider.handleNewFlow(f);
        if (services.events.size() == before) return std::nullopt;
        return services.events.back();
    }
};

struct Blocked {
    ThreatType type;
    std::string host; // the name the event and the report give
};

struct Row {
    std::string name;
    std::string question;
    std::vector<DnsRecord> records;
    std::optional<Blocked> want; // none: the flow passes
};

std::vector<DnsRecord> chainOf(int names, const std::string& last) {
    // n0.example CNAME n1.example ... CNAME <last>, which has the address.
    std::vector<DnsRecord> records;
    std::string owner;
    for (int i = 1; i < names; ++i) {
        const std::string target = i == names - 1 ? last : "n" + std::to_string(i) + ".example";
        records.push_back(cnameRecord(owner, target));
        owner = target;
    }
    records.push_back(ownedBy(owner, aRecord(198, 51, 100, 9)));
    return records;
}

TEST(LearntNames, DecideFlowsWhateverTheirLetterCaseAndAliases) {
    const auto a = aRecord(198, 51, 100, 9);
    const std::vector<Row> rows = {
        // ---- letter case: the rules' and the user's entries hold whatever case the program asks in
        {"exact host, lower case", "ads.example.com", {a}, Blocked{T::Advertising, "ads.example.com"}},
        {"exact host, upper case", "ADS.EXAMPLE.COM", {a}, Blocked{T::Advertising, "ADS.EXAMPLE.COM"}},
        {"exact host written mixed, asked mixed otherwise", "evil.EXAMPLE.Test", {a},
         Blocked{T::Phishing, "evil.EXAMPLE.Test"}},
        {"suffix, lower case", "x.tracker.example", {a}, Blocked{T::Profiling, "x.tracker.example"}},
        {"suffix, upper case", "X.TRACKER.EXAMPLE", {a}, Blocked{T::Profiling, "X.TRACKER.EXAMPLE"}},
        {"wildcard, mixed case", "Img.Pixel.Example.org", {a}, Blocked{T::Profiling, "Img.Pixel.Example.org"}},
        {"wildcard, upper case", "IMG.PIXEL.EXAMPLE.ORG", {a}, Blocked{T::Profiling, "IMG.PIXEL.EXAMPLE.ORG"}},
        {"user entry, lower case", "denied.example", {a}, Blocked{T::DenyList, "denied.example"}},
        {"user entry, upper case", "DENIED.EXAMPLE", {a}, Blocked{T::DenyList, "DENIED.EXAMPLE"}},
        {"unlisted name in capitals", "NEWS.EXAMPLE", {a}, std::nullopt},

        // ---- alias chains: a rule for any name on the way to the address blocks, under that name
        {"alias listed", "ads.example.com", {cnameRecord("", "edge.cdn.example"), ownedBy("edge.cdn.example", a)},
         Blocked{T::Advertising, "ads.example.com"}},
        {"target listed", "alias.example", {cnameRecord("", "evil.example.test"), ownedBy("evil.example.test", a)},
         Blocked{T::Phishing, "evil.example.test"}},
        {"target listed by the user, in other case", "alias.example",
         {cnameRecord("", "denied.EXAMPLE"), ownedBy("denied.EXAMPLE", a)}, Blocked{T::DenyList, "denied.EXAMPLE"}},
        {"neither listed", "alias.example", {cnameRecord("", "edge.cdn.example"), ownedBy("edge.cdn.example", a)},
         std::nullopt},
        {"a loop ends the chain", "loop.example",
         {cnameRecord("", "x.tracker.example"), cnameRecord("x.tracker.example", "loop.example"),
          ownedBy("x.tracker.example", a)},
         Blocked{T::Profiling, "x.tracker.example"}},
        {"eight names: the last is on the chain", "n0.example", chainOf(8, "ads.example.com"),
         Blocked{T::Advertising, "ads.example.com"}},
        {"nine names: the ninth is past the bound", "n0.example", chainOf(9, "ads.example.com"), std::nullopt},
    };
    for (const Row& row : rows) {
        Scene scene;
        scene.answer(row.question, row.records);
        const auto got = scene.connect("198.51.100.9");
        ASSERT_EQ(got.has_value(), row.want.has_value()) << row.name;
        if (!got) continue;
        EXPECT_EQ(got->threatType, row.want->type) << row.name;
        EXPECT_EQ(got->hostname, row.want->host) << row.name;
        ASSERT_EQ(scene.notifier.reportedHosts.size(), 1u) << row.name;
        EXPECT_EQ(scene.notifier.reportedHosts.back(), row.want->host) << row.name;
    }
}

// One address answered for two names: the name asked for last decides, whichever came first.
TEST(LearntNames, TheNameAskedForLastDecidesASharedAddress) {
    const auto shared = aRecord(198, 51, 100, 20);
    {
        Scene scene;
        scene.answer("cdn.example", {shared});
        scene.answer("Evil.Example.Test", {shared});
        const auto got = scene.connect("198.51.100.20");
        ASSERT_TRUE(got) << "the listed name, asked last, decides";
        EXPECT_EQ(got->threatType, T::Phishing);
        EXPECT_EQ(got->hostname, "Evil.Example.Test");
    }
    {
        Scene scene;
        scene.answer("evil.example.test", {shared});
        scene.answer("cdn.example", {shared});
        EXPECT_FALSE(scene.connect("198.51.100.20")) << "the unlisted name, asked last, decides";
    }
}

} // namespace
} // namespace tw
