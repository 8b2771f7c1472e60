// The app's stores and the daemon's readers over real suites: what one program writes, the other reads the
// same way.

#include "Tarnwick/common/SuiteWriter.h"
#include "Tarnwick/stores/AllowRules.h"
#include "Tarnwick/stores/AppSettings.h"
#include "Tarnwick/stores/DenyRules.h"
#include "Tarnwick/stores/GeoRules.h"
#include "Tarnwick/stores/RestrictionSettings.h"
#include "Tarnwick/stores/WebViewModel.h"
#include "com_tarnwick_macos_agent_filter/filter/AgentGeoRules.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterEngine.h"
#include "com_tarnwick_macos_agent_filter/services/AgentAllowDenyBase.h"
#include "com_tarnwick_macos_agent_filter/services/CloudService.h"
#include "shared/AgentDefaults.h"
#include "shared/SharedDefaults.h"
#include "tests/support/TempDir.h"

#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

using namespace tw;
using namespace tw::app;
using platform::ContainerRole;
using platform::DefaultsSuite;

namespace {

// The app's suite name, opened in the app's container role. The daemon's suite has its own name
// and role, so values pass between the two only through pushToDaemon and mirrorToApp.
constexpr const char* kGroup = "Q3VN8KT2XW.com.tarnwick.macos.agent";
// mirrorToApp walks exactly these keys. A key the daemon holds is copied and a key it lacks is
// removed from the app, so a policy key left out of this list would keep the app's old value.
const std::vector<std::string> kTakenOver{"WhiteListPrefs", "BlackListPrefs",      "geo_block_prefs",
                                          "appSettings",    "restrictionSettings", "lastUpdatedRules"};

/// A list's entries, built-in ones included, as sorted "source:type:expression:title" lines.
QStringList entries(const RuleItemState& items) {
    // The map key is left out of the line, so two stores compare by what their entries say.
    // Sorting at the end makes the comparison independent of the order in which each store yields
    // them.
    QStringList out;
    for (const auto& [key, item] : items) {
        out << QString::fromStdString(std::string(name(item.source)) + ":" + std::string(rawValue(item.type)) + ":" +
                                      item.expression + ":" + item.title);
    }
    out.sort();
    return out;
}

// Each country as "code:source:name", for example "fr:managedSetting:France". The map is already
// ordered by code, so no sort is needed.
QStringList countries(const std::map<std::string, GeoRule>& items) {
    QStringList out;
    for (const auto& [code, rule] : items)
        out << QString::fromStdString(code + ":" + std::string(name(rule.source)) + ":" + rule.country);
    return out;
}

/// The effective switch of every feature that governs a threat type, as the app publishes it.
std::map<ThreatType, bool> effectiveSwitches(const AppSettings& store) {
    std::map<ThreatType, bool> out;
    // A setting with no threat type is skipped, since the daemon's snapshot is keyed by threat
    // type and could hold nothing to compare it with.
    for (const auto& rule : store.appSettingRuleState())
        if (auto type = threatType(rule.appSetting)) out[*type] = rule.value;
    return out;
}

/// The app's push: the daemon's suite becomes the app's, keeping its own event and geo logs.
void pushToDaemon(const DefaultsSuite& app, DefaultsSuite& daemon) {
    // This is a copy, so erasing the two logs from it leaves the app's own suite as it was.
    auto values = app.dictionaryRepresentation();
    values.erase("events_log");
    values.erase("geoData");
    // The two names appear again here because replaceAll would otherwise drop what the new values
    // lack, and the daemon's logs are to stay. A failing QVERIFY returns from this helper only;
    // the calling test is marked failed but runs on.
    QVERIFY(daemon.replaceAll(values, {"events_log", "geoData"}));
}

/// The daemon's suite sent back: the app takes over the six policy keys.
void mirrorToApp(const DefaultsSuite& daemon, DefaultsSuite& app) {
    const auto values = daemon.dictionaryRepresentation();
    platform::PropertyDictionary set;
    std::vector<std::string> removed;
    for (const auto& key : kTakenOver) {
        if (auto it = values.find(key); it != values.end()) {
            set.emplace(key, it->second);
        } else {
            // Absence is carried over too: without this, a policy the daemon has dropped would
            // live on in the app.
            removed.push_back(key);
        }
    }
    // Copied and removed keys go in with one update call, so the app's suite is not left between
    // the two steps.
    QVERIFY(app.update(set, removed));
}

/// Every address is known and in no blocked country; no flow is reported anywhere.
struct NowhereBlocked : GeoLookup {
    GeoLookupResult lookup(const std::string&) override { return {}; }
};
struct NoReports : EventNotifier {
    void notifyEvent(ThreatType, std::int64_t, const std::string&, const std::optional<std::string>&,
                     const std::string&, std::int64_t, const std::optional<GeoClass>&) override {}
};

/// "host" (at a public address) or "host@address": the verdict of the daemon's engine over its suite.
bool refusedByDaemon(const std::shared_ptr<DefaultsSuite>& daemon, const QString& target) {
    // Defaults and engine are built anew for each call, so the verdict comes from what the suite
    // holds now and not from an earlier snapshot. The engine's callback refers to defaults, which
    // is declared first and therefore outlives the engine.
    AgentDefaults defaults(daemon);
    NowhereBlocked geo;
    NoReports notifier;
    FilterEngine engine(geo, notifier, [&] { return defaults.snapshot(); });
    const QStringList parts = target.split(u'@');
    platform::FilterSocketFlow flow;
    const std::string address = parts.size() > 1 ? parts[1].toStdString() : "198.51.100.7";
    flow.remoteEndpoint = platform::HostEndpoint{address, "443"};
    flow.localEndpoint = platform::HostEndpoint{"192.168.1.2", "50000"};
    flow.isIPv6 = address.find(':') != std::string::npos;
    const auto result = engine.trafficFilter().evaluate(flow, parts[0].toStdString(), {});
    // Three things must hold: the flow is dropped, a reason is given, and the reason is the deny
    // list. A drop for another threat type returns false, so the caller cannot mistake it for a
    // match of the user's rule.
    return result.verdict == FlowVerdict::drop && result.blocked && result.blocked->type == ThreatType::DenyList;
}

// Delivers the events already posted, then handles what else is pending. It does not wait, so
// settle must come first when queued writes are still to be answered.
void drainMainQueue() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

/// Waits until the stores' queued writes are made and answered on the main thread.
bool settle() {
    // qWaitFor keeps the event loop turning while it polls, which the answers need because they
    // arrive on this thread; a plain sleep would block them. After ten seconds it gives up and
    // returns false.
    return QTest::qWaitFor([] { return tw::app::SuiteWriter::shared().settled(); }, 10000);
}

} // namespace

// Runs both programs' stores in one process, each side over its own suite in a temporary
// container. Data goes one way per test: stores write to the app's suite, settle waits for the
// queue, pushToDaemon copies the suite and the daemon's readers are compared; or the daemon's
// stores write, mirrorToApp copies the six keys and the app's stores reload. Stores keep state in
// memory, so a copied suite shows up only in a store built or reloaded afterwards.
class TwoProgramsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDir> m_root;
    std::shared_ptr<DefaultsSuite> m_app;
    std::shared_ptr<DefaultsSuite> m_daemon;

private slots:
    // Runs before each test and each data row, so every one starts with empty suites. The
    // environment has to name the new directory before either suite is opened.
    void init() {
        m_root = std::make_unique<test::TempDir>("tw-two-programs");
        qputenv(platform::kContainerRootEnv, QByteArray::fromStdString(m_root->path().string()));
        m_app = DefaultsSuite::open(kGroup, kGroup, ContainerRole::app);
        m_daemon = DefaultsSuite::open(AgentDefaults::kSuiteName, AgentDefaults::kSuiteName, ContainerRole::extension);
        QVERIFY(m_app && m_daemon);
        // If both names led to one file, each side would read its own writes and the comparisons
        // would pass without any push or mirror.
        QVERIFY(m_app->path() != m_daemon->path());
    }
    // The queue is settled before the suites are let go and the directory is deleted, so that no
    // write is still under way towards a file that is being removed.
    void cleanup() {
        QVERIFY(settle());
        m_app.reset();
        m_daemon.reset();
        m_root.reset();
    }

    // Fills the app's stores by every route, from the dialog to the cloud, pushes once, and checks
    // the daemon twice: the snapshot its filter uses, against values spelled out here, and its own
    // rule stores, against the app's.
    void whatTheAppWritesTheDaemonReads() {
        DenyRules deny(m_app);
        AllowRules allow(m_app, deny);
        AppSettings settings(m_app);
        RestrictionSettings restrictions(m_app);
        GeoRules geo(m_app);
        // Counts how often the model asks for a push; the callback only counts, and the one real
        // push is made by hand further down.
        int pushes = 0;
        WebViewModel model(allow, deny, restrictions, [&] { ++pushes; });

        model.openDialog(WebViewModel::WebDialogVisible::Allow, WebViewModel::WebDialogTarget::Domain);
        model.addRule("*.good.example");
        model.openDialog(WebViewModel::WebDialogVisible::Allow, WebViewModel::WebDialogTarget::Process);
        model.addRule("Helper");
        // The dialog is opened again for each entry, as a user would do it, and an empty message
        // from the check means the entry may be added.
        for (const char* entry : {"bad.example", "10.1.2.0/24", "2001:db8::1", "*.ads.example"}) {
            model.openDialog(WebViewModel::WebDialogVisible::Deny, WebViewModel::WebDialogTarget::Domain);
            QCOMPARE(model.validateDomain(entry), QString());
            model.addRule(entry);
        }
        model.openDialog(WebViewModel::WebDialogVisible::Deny, WebViewModel::WebDialogTarget::Process);
        model.addRule("Tracker");
        // Two allow rules, four denied domains and one denied process make seven, one request for
        // each rule added.
        QCOMPARE(pushes, 7);
        deny.applyCloudRules({RuleResponse{"managed.example", "Console", "domain"}}, true);
        settings.storeSetting(AppSetting::advertising, false, RuleSource::localSetting);
        settings.storeSetting(AppSetting::facebook, true, RuleSource::managedSetting);
        restrictions.applyCloud(Restrictions{true, false, true, false});
        // The removal shows in the expected countries below: ir, kp, ru and ua come from the
        // built-in list, cn is gone, and the added DE appears as de.
        geo.removeRule("cn");
        geo.addRule(*makeGeoRule("DE", RuleSource::localSetting));
        geo.save();
        // The push reads the suite and not the stores, so the queued writes must have reached it
        // first.
        QVERIFY(settle());

        pushToDaemon(*m_app, *m_daemon);

        // The daemon's snapshot: the lists, the countries, the switches and the restrictions.
        AgentDefaults daemonDefaults(m_daemon);
        const auto snapshot = daemonDefaults.snapshot();
        // Takes its list by value so it can sort a copy. Lists compared through it are checked for
        // content, not order.
        auto sorted = [](std::vector<std::string> v) {
            std::sort(v.begin(), v.end());
            return v;
        };
        QCOMPARE(sorted(snapshot->domainWhiteList), std::vector<std::string>{"*.good.example"});
        // A wildcard entry appears twice in the snapshot: as typed, "*.good.example", in the full
        // list, and as "good.example", without star and dot, in the wildcard list.
        QCOMPARE(snapshot->wildcardDomainWhiteList, std::vector<std::string>{"good.example"});
        QCOMPARE(snapshot->processWhiteList, std::vector<std::string>{"Helper"});
        // The local and managed entries share one list here. The address typed as 2001:db8::1
        // comes out with all eight groups written to four digits, while the IPv4 network stays as
        // typed.
        QCOMPARE(sorted(snapshot->domainBlackList),
                 (std::vector<std::string>{"*.ads.example", "10.1.2.0/24", "2001:0db8:0000:0000:0000:0000:0000:0001",
                                           "bad.example", "managed.example"}));
        QCOMPARE(snapshot->wildcardDomainBlackList, std::vector<std::string>{"ads.example"});
        QCOMPARE(snapshot->processBlackList, std::vector<std::string>{"Tracker"});
        QCOMPARE(sorted(snapshot->BlockedCountryCodes), (std::vector<std::string>{"de", "ir", "kp", "ru", "ua"}));
        QVERIFY(snapshot->restrictions && *snapshot->restrictions == (Restrictions{true, false, true, false}));
        // Comparing the whole map also catches a switch that only one side knows; the two lines
        // after it pin one local and one managed value, in case both sides were wrong alike.
        QVERIFY(snapshot->appSettings == effectiveSwitches(settings));
        QCOMPARE(snapshot->appSettings.at(ThreatType::Advertising), false);
        QCOMPARE(snapshot->appSettings.at(ThreatType::Facebook), true);

        // The daemon's own stores hold the very same entries, built-in ones included.
        auto daemonDeny = std::make_shared<AgentDenyRules>(m_daemon);
        AgentAllowRules daemonAllow(m_daemon, daemonDeny);
        QCOMPARE(entries(daemonDeny->itemState()), entries(deny.itemState()));
        QCOMPARE(entries(daemonAllow.itemState()), entries(allow.itemState()));
        AgentGeoRules daemonGeo(m_daemon);
        QCOMPARE(countries(daemonGeo.items()), countries(geo.items()));
    }

    // Every form of domain entry the app's check lets through reaches the daemon and refuses exactly the names
    // the app keys it under; the forms the daemon could not match are refused by the check with a message.
    void domainEntryFormsAgreeFromTheCheckToTheVerdict_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("refusal");     // the check's message; empty when accepted
        QTest::addColumn<QStringList>("refused"); // flows the daemon refuses as the user's
        QTest::addColumn<QStringList>("passed");  // flows it lets through
        QTest::addColumn<QString>("duplicate");   // a form the check then refuses as the same entry
        const QString only = QStringLiteral("Only domains or IP addresses permitted");
        // A plain name matches itself in any case and nothing else, neither a subdomain nor a
        // longer name that begins with it.
        QTest::newRow("name") << "news.example" << QString() << QStringList{"news.example", "NEWS.example"}
                              << QStringList{"a.news.example", "news.example.org"} << QString();
        QTest::newRow("name in capitals")
            << "NEWS.Example" << QString() << QStringList{"news.example"} << QStringList{"a.news.example"} << QString();
        // "*.news.example" covers subdomains at any depth and the bare news.example too, but not
        // its parent, example.
        QTest::newRow("star dot") << "*.news.example" << QString()
                                  << QStringList{"a.news.example", "b.a.NEWS.example", "news.example"}
                                  << QStringList{"news.example.org", "example"} << QString();
        // Without the dot the star is a plain ending match, so shares-news.example is refused as
        // well. The entry counts as the same rule as news.example, which the check then rejects as
        // a duplicate.
        QTest::newRow("star without dot")
            << "*news.example" << QString() << QStringList{"news.example", "a.news.example", "shares-news.example"}
            << QStringList{"news.example.org", "news.exampl"} << "news.example";
        QTest::newRow("star, capitals") << "*NEWS.example" << QString() << QStringList{"a.news.example"}
                                        << QStringList{"news.example.org"} << "NEWS.example";
        // The name any.example is on no list in these address rows, so the verdict can come only
        // from the address after "@".
        QTest::newRow("address") << "203.0.113.7" << QString() << QStringList{"any.example@203.0.113.7"}
                                 << QStringList{"any.example@203.0.113.8"} << QString();
        // A /25 leaves seven host bits, so the network runs from .0 to .127; .127 is the last
        // address inside and .128 the first outside.
        QTest::newRow("network") << "203.0.113.0/25" << QString() << QStringList{"any.example@203.0.113.127"}
                                 << QStringList{"any.example@203.0.113.128"} << QString();
        QTest::newRow("IPv6 address") << "2001:DB8::7" << QString() << QStringList{"any.example@2001:db8::7"}
                                      << QStringList{"any.example@2001:db8::8"} << QString();
        QTest::newRow("bare star") << "*" << only << QStringList{} << QStringList{} << QString();
        QTest::newRow("star and dot only") << "*." << only << QStringList{} << QStringList{} << QString();
        QTest::newRow("inner star") << "news.*.example"
                                    << "Wildcards are only permitted as the first character" << QStringList{}
                                    << QStringList{} << QString();
        // An IPv4 prefix ends at 32, so /33 is refused. The next row shows that an IPv6 network is
        // refused even with a valid prefix, though a single IPv6 address is accepted.
        QTest::newRow("network too long") << "203.0.113.0/33" << only << QStringList{} << QStringList{} << QString();
        QTest::newRow("IPv6 network") << "2001:db8::/32" << only << QStringList{} << QStringList{} << QString();
    }

    void domainEntryFormsAgreeFromTheCheckToTheVerdict() {
        QFETCH(QString, entry);
        QFETCH(QString, refusal);
        QFETCH(QStringList, refused);
        QFETCH(QStringList, passed);
        QFETCH(QString, duplicate);
        DenyRules deny(m_app);
        QCOMPARE(deny.validate(entry), refusal);
        // Refused forms end here, before a rule is added; their flow lists are empty.
        if (!refusal.isEmpty()) return;
        deny.addRule(RuleType::domain, entry, QString());
        // The duplicate is checked in the store that has just taken the entry, so this does not
        // depend on the write having reached the suite.
        if (!duplicate.isEmpty())
            QCOMPARE(deny.validate(duplicate), QStringLiteral("Duplicate rules are not permitted"));
        QVERIFY(settle());
        pushToDaemon(*m_app, *m_daemon);
        for (const QString& flow : refused)
            QVERIFY2(refusedByDaemon(m_daemon, flow), qPrintable(flow));
        for (const QString& flow : passed)
            QVERIFY2(!refusedByDaemon(m_daemon, flow), qPrintable(flow));
    }

    // The way back: the daemon's stores take a console sync, the suite is mirrored, and the app's
    // shared stores must then agree with the daemon's. The shared stores are used because the
    // model built without arguments works on them.
    void whatTheDaemonWritesTheAppReads() {
        // The app as it runs: its shared stores over its own container.
        setMainBundleIdentifier("com.tarnwick.macos.agent");
        // Ties the shared stores to this test's directory; with another path the mirror below
        // would feed a suite they do not read.
        QCOMPARE(SharedDefaults::shared().groupDefaults()->path(), m_app->path());
        WebViewModel model; // the shared stores, made on first use
        QCOMPARE(&model.allowRules(), &AllowRules::shared());
        QCOMPARE(&AllowRules::shared().denyRules(), &DenyRules::shared());
        AppSettings& settings = AppSettings::shared();
        RestrictionSettings& restrictions = RestrictionSettings::shared();
        GeoRules& geo = GeoRules::shared();
        // This local false is there to be overturned: the sync below names only malware and
        // facebook, and phishing is expected to be true again at the end.
        settings.storeSetting(AppSetting::phishing, false, RuleSource::localSetting);
        QVERIFY(settle());
        pushToDaemon(*m_app, *m_daemon);

        // A console sync in the daemon.
        auto daemonDeny = std::make_shared<AgentDenyRules>(m_daemon);
        AgentAllowRules daemonAllow(m_daemon, daemonDeny);
        auto daemonGeo = std::make_shared<AgentGeoRules>(m_daemon);
        auto daemonDefaults = std::make_shared<AgentDefaults>(m_daemon);
        daemonDeny->applyManaged(
            {RuleResponse{"*.tracker.example", "Trackers", "domain"}, RuleResponse{"Miner", std::nullopt, "macos"}},
            true);
        daemonAllow.applyManaged({RuleResponse{"partner.example", std::nullopt, "domain"}}, true);
        daemonGeo->applyCloudRegions({"FR", "uk", "ru"});
        {
            CloudService::Parts parts;
            parts.settings = daemonDefaults;
            // The service reports itself offline and its settings are handed over by a direct
            // call, so the sync needs no server. The block ends its life before the remaining
            // values are written.
            parts.environment.isConnected = [] { return false; };
            CloudService cloud(std::move(parts));
            cloud.applyNetworkSettings({{"malware", true}, {"facebook", true}});
        }
        daemonDefaults->setValue("restrictionSettings", Restrictions{false, true, false, true}.encode());
        QVERIFY(m_daemon->set("lastUpdatedRules", platform::Date{1765540800}));
        // The date above went straight into the suite, past this object. Loading here makes the
        // snapshots compared below reflect the suite as it now stands.
        daemonDefaults->loadDefaults();

        // The suite comes back; the client mirrors it and reloads the stores in its order.
        mirrorToApp(*m_daemon, *m_app);
        restrictions.reload();
        settings.initializeSettings();
        AllowRules::shared().load();
        DenyRules::shared().load();
        geo.load();
        settings.setRulesUpdate(QString::fromStdString(SharedDefaults::shared().rulesUpdated()));
        QVERIFY(settle());
        drainMainQueue();

        QCOMPARE(entries(DenyRules::shared().itemState()), entries(daemonDeny->itemState()));
        QCOMPARE(entries(AllowRules::shared().itemState()), entries(daemonAllow.itemState()));
        QCOMPARE(countries(geo.items()), countries(daemonGeo->items()));
        QVERIFY(effectiveSwitches(settings) == daemonDefaults->snapshot()->appSettings);
        // Equal maps alone would also pass if both sides had kept the local false, so the expected
        // value is stated.
        QCOMPARE(effectiveSwitches(settings).at(ThreatType::Phishing), true);
        QVERIFY(restrictions.restrictions() == daemonDefaults->snapshot()->restrictions);
        QCOMPARE(settings.rulesUpdate(), QString::fromStdString(longDateString(1765540800)));
        QVERIFY(model.restrictions() && model.restrictions()->geographyLock);
        // The managed wildcard is expected as the first row and locked, which shows that the rows
        // follow the reloaded store and not the state at the model's creation.
        QVERIFY(model.blockedDomainRows()->rows().front().isLocked);
        QCOMPARE(model.blockedDomainRows()->rows().front().value, QString("*.tracker.example"));
    }

    // A real second process writes the file while these stores are open, to show that load and
    // reload fetch what is on disk and do not answer from memory.
    void anotherProcessesWritesAreSeenByLoadAndReload() {
        DenyRules deny(m_app);
        AllowRules allow(m_app, deny);
        AppSettings settings(m_app);
        RestrictionSettings restrictions(m_app);
        GeoRules geo(m_app);
        QVERIFY(settle()); // the stores' first writes are made before the other process writes

        const pid_t child = ::fork();
        if (child == 0) {
            // The child opens the file itself by its path and does not use the suite object
            // inherited through fork, so its writes come from outside the parent's view.
            auto other = DefaultsSuite::openFile(m_app->path());
            // The chain stops at the first write that fails, and the exit status is all that
            // reaches the parent.
            bool ok = other &&
                      other->set("BlackListPrefs",
                                 R"([{"domain":"elsewhere.example","type":"domain","managed":true,"title":""}])") &&
                      other->set("restrictionSettings",
                                 R"({"training":true,"geographyLock":true,"allowLock":true,"denyLock":true})") &&
                      other->set("geo_block_prefs", R"([{"code":"fr","country":"France","managed":true}])") &&
                      other->set("appSettings", R"([{"key":"advertising","cloudValue":false,"localValue":false}])");
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // WIFEXITED is false for a child killed by a signal; only then is the exit status
        // meaningful, hence the order of the two tests.
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        deny.load();
        restrictions.reload();
        geo.load();
        settings.initializeSettings();
        QVERIFY(settle());
        drainMainQueue();
        QVERIFY(deny.contains(RuleType::domain, "elsewhere.example"));
        QVERIFY(restrictions.restrictions() && restrictions.restrictions()->training);
        // France alone remains: loading replaces the built-in countries with the stored list and
        // does not merge them.
        QCOMPARE(countries(geo.items()), QStringList{"fr:managedSetting:France"});
        QCOMPARE(settings.appSettingRuleState().size(), 1);
        QCOMPARE(settings.appSettingRuleState().front().value, false);
    }
};

// Starts a QCoreApplication without any GUI, which supplies the event loop settle relies on. The
// moc file is included below because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TwoProgramsTest)
#include "TwoProgramsTest.moc"
