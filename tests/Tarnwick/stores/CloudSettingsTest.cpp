// The app's console client against a console on loopback, with the real stores over a real suite.
//
// What a sync should leave behind is worked out by applying the same documents to the same stores by hand
// (over a second suite seeded alike), so each case checks which parts were applied, in which order, and what
// was printed, not the stores' own merge rules (their tests have those).

#include "Tarnwick/stores/CloudSettings.h"

#include "Tarnwick/stores/AllowRules.h"
#include "Tarnwick/stores/AppSettings.h"
#include "Tarnwick/stores/DenyRules.h"
#include "Tarnwick/stores/GeoRules.h"
#include "Tarnwick/stores/RestrictionSettings.h"
#include "shared/SharedDefaults.h"
#include "tests/Tarnwick/stores/CloudTestStores.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StdoutCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TrustingSession.h"
#include "tools/testservers/HttpsTestServer.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tw;
using namespace std::chrono_literals;
using tw::app::CloudSettings;
using tw::testservers::HttpsTestServer;
using tw::testservers::Reply;
using tw::testsupport::LogCapture;
using tw::testsupport::StdoutCapture;
using Stores = tw::test::CloudTestStores;

namespace {

// Used by parts() unless a case brings its own values. Neither this nor the tenant holds a
// character that needs escaping in a query; queryValuesArrivePercentEncoded() covers those that
// do.
constexpr const char* kSerial = "C02TW1CLOUD9";
constexpr const char* kTenant = "t-1234";

// The path starts at the source directory, so the tests find their documents whatever directory
// they are run from.
std::string fixture(const std::string& name) {
    return test::readFile(test::sourceDirectory() / "tests/data/cloud" / name);
}

/// The fixture document with some members replaced (null: removed).
std::string edited(const std::string& name, const nlohmann::json& changes) {
    // Works on the top level only: a changed member is replaced whole, not merged, so {"network":
    // {}} empties the entire map.
    auto doc = nlohmann::json::parse(fixture(name));
    for (const auto& [key, value] : changes.items()) {
        // Null is the signal for removal, so this helper cannot produce a member whose value is
        // null. Removing a member that is not there does nothing.
        if (value.is_null())
            doc.erase(key);
        else
            doc[key] = value;
    }
    return doc.dump();
}

// Flattens a suite's contents into one text, so that a failed comparison prints both sides
// readably. Values that are not strings appear under their key as "<not text>".
QString describe(const platform::PropertyDictionary& values) {
    QStringList out;
    for (const auto& [key, value] : values) {
        auto text = value.string();
        out << QString::fromStdString(key + " = " + (text ? *text : std::string("<not text>")));
    }
    return out.join("\n");
}

} // namespace

// One server and one session serve all tests, while replies, recorded requests and the connection
// flag start afresh for each. The clients and stores are locals of the test functions, so they are
// gone before the server and session are.
class CloudSettingsTest : public QObject {
    Q_OBJECT

    HttpsTestServer m_server;
    // Filled in initTestCase(), so parts() is of use only from then on.
    std::shared_ptr<platform::URLSession> m_session;
    // Read through the isConnected callback at the time of asking, not copied into the parts, so a
    // test sets it before it builds the client.
    bool m_connected = true;

    // Everything a client needs to reach the test console. A case that wants something different
    // changes the returned value before handing it on, as the deadline test does.
    CloudSettings::Parts parts(std::string tenant = kTenant, std::string serial = kSerial) {
        CloudSettings::Parts p;
        p.session = m_session;
        p.consoleURL = m_server.baseURL();
        p.tenantId = std::move(tenant);
        p.isConnected = [this] { return m_connected; };
        // Captures the serial by value, because the callback outlives this call and its parameter.
        p.deviceSerial = [serial] { return serial; };
        return p;
    }

private slots:
    void initTestCase() {
        tw::setMainBundleIdentifier("com.tarnwick.macos.agent");
        QVERIFY2(m_server.start(), m_server.lastError().c_str());
        // Made after the server has started and then kept, so the clients' HTTPS requests accept
        // this console.
        m_session = tw::testing::sessionTrusting(m_server);
    }

    // Request counts are compared as exact numbers, so requests left from an earlier test or row
    // would break them; the offline cases also leave m_connected at false.
    void init() {
        m_server.clearRoutes();
        m_server.clearRequests();
        m_connected = true;
    }

    // Each row gives both answers of the console and what must follow: whether the globals were
    // applied, which device document was applied, how often the device settings were asked for and
    // what was printed first.
    void answers_data() {
        QTest::addColumn<int>("globalsStatus");
        QTest::addColumn<QString>("globalsBody");
        QTest::addColumn<int>("macStatus");
        QTest::addColumn<QString>("macBody");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("globalsApplied");
        QTest::addColumn<QString>("macApplied"); // the document applied by hand, "" for none
        QTest::addColumn<int>("macRequests");
        QTest::addColumn<QString>("printed");

        const QString globals = QString::fromStdString(fixture("globals.json"));
        const QString macos = QString::fromStdString(fixture("macos.json"));
        // The console sends the document with _id and _etag while the expectation is applied
        // without them, so the row also shows that these two members make no difference.
        const QString macosPlain = QString::fromStdString(edited("macos.json", {{"_id", nullptr}, {"_etag", nullptr}}));
        const QString noRestriction = QString::fromStdString(edited("macos.json", {{"restriction", nullptr}}));
        const QString noNetwork = QString::fromStdString(edited("macos.json", {{"network", nlohmann::json::object()}}));

        QTest::addRow("both documents") << 200 << globals << 200 << macos << true << true << macosPlain << 1 << "";
        // A document without restrictions is a complete one and goes all the way; the absent part
        // is applied as default restrictions.
        QTest::addRow("device settings without restriction")
            << 200 << globals << 200 << noRestriction << true << true << noRestriction << 1 << "";
        QTest::addRow("device settings with an empty network map")
            << 200 << globals << 200 << noNetwork << true << true << noNetwork << 1 << "";
        // Status 200 is not enough: the body has to decode as well. Every failure at the globals
        // ends the sync there, so the device settings are not requested.
        QTest::addRow("globals 200 with {}") << 200 << "{}" << 200 << macos << true << false << "" << 0
                                             << "Error making request: missing key \"whitelist\"";
        // The body is the good document, so only the status can be the reason for refusing it.
        QTest::addRow("globals 401") << 401 << globals << 200 << macos << true << false << "" << 0
                                     << "Error making request: Request failed - Bad server response";
        QTest::addRow("globals 404") << 404 << globals << 200 << macos << true << false << "" << 0
                                     << "Error making request: Request failed - Bad server response";
        // The globals stay applied although the second step fails; a sync does not undo the part
        // that has already succeeded.
        QTest::addRow("device settings fail after good globals")
            << 200 << globals << 500 << macos << true << true << "" << 1
            << "Error making request: Request failed - Bad server response";
        // Valid JSON that is not an object has a message of its own and is told apart from an
        // object that lacks a member, as in the next row.
        QTest::addRow("device settings that are no object")
            << 200 << globals << 200 << "[1, 2]" << true << true << "" << 1 << "Failed to parse JSON data.";
        // This failure goes to the log alone, hence the empty text for what is printed.
        QTest::addRow("device settings without a name (logged, nothing applied)")
            << 200 << globals << 200 << QString::fromStdString(edited("macos.json", {{"name", nullptr}})) << true
            << true << "" << 1 << "";
        // The connection is checked before anything is sent, so the server sees no request at all,
        // although both replies stand ready.
        QTest::addRow("offline") << 200 << globals << 200 << macos << false << false << "" << 0
                                 << "Error making request: Network Error";
    }

    void answers() {
        QFETCH(int, globalsStatus);
        QFETCH(QString, globalsBody);
        QFETCH(int, macStatus);
        QFETCH(QString, macBody);
        QFETCH(bool, connected);
        QFETCH(bool, globalsApplied);
        QFETCH(QString, macApplied);
        QFETCH(int, macRequests);
        QFETCH(QString, printed);

        // Replies and connection flag must be in place before the client is built, because
        // building it starts the first sync without a call to fetchAll().
        m_server.setReply(CloudSettings::kGlobalsPath, Reply{globalsStatus, globalsBody.toStdString()});
        m_server.setReply(CloudSettings::kMacSettingsPath, Reply{macStatus, macBody.toStdString()});
        m_connected = connected;

        // What the stores hold when the same documents are applied to them by hand.
        Stores expected;
        if (globalsApplied) {
            auto g = GlobalSetting::decode(globalsBody.toStdString()).value();
            // Same order as a sync: the globals first, then the device's own document. The flag is
            // true for global rules and false for the device's.
            expected.allow->applyCloudRules(g.whitelist.rules, true);
            expected.deny->applyCloudRules(g.blacklist.rules, true);
        }
        if (!macApplied.isEmpty()) {
            auto m = MacSetting::decode(macApplied.toStdString()).value();
            expected.allow->applyCloudRules(m.whitelist.rules, false);
            expected.deny->applyCloudRules(m.blacklist.rules, false);
            expected.geo->applyCloudGeography(m.geography.regions);
            // An absent restriction part is applied as a default Restrictions and not skipped, so
            // restrictions set earlier do not simply stay.
            expected.restrictions->applyCloud(m.restriction.value_or(Restrictions{}));
            expected.settings->applyCloudNetwork(m.network);
        }

        Stores actual;
        const auto before = actual.stored();
        // Both captures begin before the client exists, so nothing from the sync it starts by
        // itself is missed.
        LogCapture log;
        StdoutCapture out;
        CloudSettings cloud(actual.refs(), parts());
        // Attached after construction, which works because the end of a sync is reported from the
        // event loop, even in the offline row where no request goes out.
        QSignalSpy finished(&cloud, &CloudSettings::syncFinished);
        (void)QTest::qWaitFor([&] { return !finished.isEmpty(); }, 20000);
        // Ended before the checks, so that Qt Test's own output is not taken for the client's.
        out.stop();
        // Exactly one signal for a sync, whether it succeeded or failed; whoever waits for it can
        // rely on it in both cases.
        QCOMPARE(finished.count(), 1);
        QVERIFY(!cloud.isSyncing());

        const std::vector<std::string> lines = out.lines();
        if (printed.isEmpty())
            QVERIFY2(lines.empty(), out.text().c_str());
        else
            QCOMPARE(QString::fromStdString(lines.empty() ? "" : lines.front()), printed);

        QCOMPARE(int(m_server.requestCount(CloudSettings::kGlobalsPath)), connected ? 1 : 0);
        QCOMPARE(int(m_server.requestCount(CloudSettings::kMacSettingsPath)), macRequests);

        const auto after = actual.stored();
        QCOMPARE(describe(after), describe(expected.stored()));
        // Compares with the starting contents directly, so a sync that applied nothing is not
        // judged only by a second set of stores.
        if (!globalsApplied && macApplied.isEmpty()) QCOMPARE(describe(after), describe(before));

        // What the screens see follows the suite (the restrictions arrive on the main thread).
        QTRY_COMPARE_WITH_TIMEOUT(actual.restrictions->restrictions(), expected.restrictions->restrictions(), 10000);
        QCOMPARE(actual.geo->items().size(), expected.geo->items().size());
        QCOMPARE(actual.allow->itemState().size(), expected.allow->itemState().size());

        // Taken from the row's name, so renaming that row means changing this text too.
        const bool undecodable = QString(QTest::currentDataTag()).contains("without a name");
        QCOMPARE(!log.startingWith("Error decoding cloud settings JSON: ").empty(), undecodable);
        // Only a sync that went all the way says so.
        QCOMPARE(log.count("Cloud settings: synced with the management console"), macApplied.isEmpty() ? 0 : 1);
    }

    void theSyncReachesTheStores() {
        // The table above compares with the stores' own operations; here is what that means for a user.
        m_server.setReply(CloudSettings::kGlobalsPath, Reply{200, fixture("globals.json")});
        m_server.setReply(CloudSettings::kMacSettingsPath, Reply{200, fixture("macos.json")});
        Stores stores;
        CloudSettings cloud(stores.refs(), parts());
        QSignalSpy finished(&cloud, &CloudSettings::syncFinished);
        // The sync was started by the constructor; this only lets it run to its end.
        QVERIFY(finished.wait(20000));
        // The first half guards the second, as there may be no restrictions yet to look into. It
        // is retried because they can arrive after syncFinished.
        QTRY_VERIFY_WITH_TIMEOUT(stores.restrictions->restrictions() && stores.restrictions->restrictions()->training,
                                 10000);
        QVERIFY(stores.allow->contains(RuleType::domain, "intranet.example.com"));
        QVERIFY(stores.allow->contains(RuleType::domain, "crm.example.net"));
        QVERIFY(!stores.allow->contains(RuleType::domain, "old-managed.example")); // the console dropped it
        QVERIFY(stores.allow->isLocalItem(RuleType::domain, "local.example"));     // the user's stays the user's
        QVERIFY(stores.deny->contains(RuleType::domain, "gambling.example"));
        QVERIFY(stores.geo->items().count("kp") && stores.geo->items().count("by"));
        QVERIFY(stores.geo->items().count("ir")); // blocked on this computer
    }

    void queryValuesArrivePercentEncoded() {
        m_server.setReply(CloudSettings::kGlobalsPath, Reply{200, fixture("globals.json")});
        m_server.setReply(CloudSettings::kMacSettingsPath, Reply{200, fixture("macos.json")});
        // Holds characters that would change the query if sent raw: an ampersand would begin
        // another parameter. The é is written as its two UTF-8 bytes, C3 A9, and each byte is
        // escaped by itself.
        const std::string tenant = "acme & sons/eu west \xC3\xA9t\xC3\xA9";
        const std::string serial = "C02 X/Y&Z=\xC3\xBC";
        Stores stores;
        StdoutCapture out;
        CloudSettings cloud(stores.refs(), parts(tenant, serial));
        QSignalSpy finished(&cloud, &CloudSettings::syncFinished);
        QVERIFY(finished.wait(20000));
        out.stop();

        const auto requests = m_server.requests();
        QCOMPARE(requests.size(), size_t(2));
        // The order is part of the contract: the device settings are asked for only after the
        // globals have been dealt with.
        QCOMPARE(requests[0].path, std::string(CloudSettings::kGlobalsPath));
        QCOMPARE(requests[1].path, std::string(CloudSettings::kMacSettingsPath));
        for (const auto& r : requests) {
            QCOMPARE(r.method, std::string("GET"));
            // Checks the raw target before any decoding: a space is %20 and not a plus sign, the
            // slash is %2F and ü becomes %C3%BC.
            QCOMPARE(r.target.substr(r.target.find('?')),
                     std::string("?tenantid=acme%20%26%20sons%2Feu%20west%20%C3%A9t%C3%A9"
                                 "&deviceid=C02%20X%2FY%26Z%3D%C3%BC"));
            // Two parameters and no more, which shows that the ampersands inside the values did
            // not split them; decoded, they equal the originals.
            QCOMPARE(r.params.size(), size_t(2));
            QCOMPARE(r.param("tenantid").value_or(""), tenant);
            QCOMPARE(r.param("deviceid").value_or(""), serial);
            QCOMPARE(r.header("Authorization").value_or(""), std::string("Basic dGFybndpY2s6bW92dTdzZWw="));
            QCOMPARE(r.header("Content-Type").value_or(""), std::string("text/html"));
        }
    }

    void aSlowConsoleNeverHoldsTheMainThread() {
        Reply held(200, fixture("globals.json"));
        // An upper limit for the hold, so a test that fails before release() does not leave the
        // server waiting for good.
        held.holdAtMost = 20s;
        m_server.setReply(CloudSettings::kGlobalsPath, held);
        m_server.setReply(CloudSettings::kMacSettingsPath, Reply{200, fixture("macos.json")});

        Stores stores;
        CloudSettings cloud(stores.refs(), parts());
        QSignalSpy finished(&cloud, &CloudSettings::syncFinished);
        // From here on the request is known to be at the server and unanswered, so all that
        // follows happens in the middle of a sync.
        QVERIFY(m_server.waitForHeld(1, 10s));

        // The main loop runs on: a timer fires, an edit of the user's goes into its store.
        bool ticked = false;
        // A timer of zero fires only when the event loop gets its turn, so it would not tick if
        // the client blocked the main thread.
        QTimer::singleShot(0, this, [&] { ticked = true; });
        QTRY_VERIFY_WITH_TIMEOUT(ticked, 10000);
        // An edit made while the globals are on their way; the check after the sync shows that
        // applying the console's rules leaves it in place as the user's own.
        stores.allow->addRule(RuleType::domain, "added-meanwhile.example", "Mine too");
        QVERIFY(stores.allow->isLocalItem(RuleType::domain, "added-meanwhile.example"));
        QVERIFY(cloud.isSyncing());

        // One sync at a time: asking again while it runs sends nothing.
        cloud.fetchAll();
        QCOMPARE(m_server.requestCount(CloudSettings::kGlobalsPath), size_t(1));

        m_server.release();
        // wait() counts only signals that come while it waits, so it must follow the release
        // directly.
        QVERIFY(finished.wait(20000));
        QVERIFY(stores.allow->contains(RuleType::domain, "intranet.example.com"));
        QVERIFY(stores.allow->isLocalItem(RuleType::domain, "added-meanwhile.example"));
        QCOMPARE(m_server.requestCount(CloudSettings::kMacSettingsPath), size_t(1));

        // Once it has ended, another can start.
        m_server.setReply(CloudSettings::kGlobalsPath, Reply{200, fixture("globals.json")});
        // The new reply set above is not held. The count of two below covers this sync and the
        // first one, so the call made in between sent nothing.
        cloud.fetchAll();
        QVERIFY(finished.wait(20000));
        QCOMPARE(m_server.requestCount(CloudSettings::kGlobalsPath), size_t(2));
    }

    // A console that trickles its answer is never idle; the request's deadline ends the sync, the failure is
    // printed and logged, and the next sync goes out as usual.
    void aTricklingConsoleEndsAtTheDeadlineAndTheNextSyncRuns() {
        Reply trickling(200, fixture("globals.json"));
        // A piece every 200 ms keeps the connection busy, so a limit on idle time would start
        // again with each piece. Only a limit on the whole request, one second here, can end it.
        trickling.trickle = 200ms;
        m_server.setReply(CloudSettings::kGlobalsPath, trickling);
        m_server.setReply(CloudSettings::kMacSettingsPath, Reply{200, fixture("macos.json")});

        Stores stores;
        const auto before = stores.stored();
        auto p = parts();
        p.requestDeadline = 1s;
        LogCapture log;
        StdoutCapture out;
        CloudSettings cloud(stores.refs(), std::move(p));
        QSignalSpy finished(&cloud, &CloudSettings::syncFinished);
        // Far longer than the deadline, so a slow machine does not fail the test, while a sync
        // that never ends still does.
        QVERIFY2(QTest::qWaitFor([&] { return !finished.isEmpty(); }, 30000), "the sync never ended");
        out.stop();
        QVERIFY(!cloud.isSyncing());
        const auto lines = out.lines();
        QVERIFY2(!lines.empty() && QString::fromStdString(lines.front()).startsWith("Error making request: "),
                 out.text().c_str());
        const auto logged = log.entries("Error making request: ");
        QCOMPARE(logged.size(), std::size_t(1));
        QCOMPARE(logged.front().level, oslog::Level::error);
        QCOMPARE(describe(stores.stored()), describe(before));
        // The failed globals end the sync before the second request, as any other failure at that
        // step does.
        QCOMPARE(m_server.requestCount(CloudSettings::kMacSettingsPath), size_t(0));

        m_server.setReply(CloudSettings::kGlobalsPath, Reply{200, fixture("globals.json")});
        // Goes through the same client, so it also shows that the failed sync cleared its running
        // state; otherwise this call would send nothing.
        cloud.fetchAll();
        QVERIFY(finished.wait(20000));
        QCOMPARE(m_server.requestCount(CloudSettings::kMacSettingsPath), size_t(1));
        QVERIFY(stores.allow->contains(RuleType::domain, "intranet.example.com"));
    }

    void aClientThatGoesWhileItsAnswerIsHeldLeavesTheStoresAlone() {
        Reply held(200, fixture("globals.json"));
        held.holdAtMost = 20s;
        m_server.setReply(CloudSettings::kGlobalsPath, held);
        m_server.setReply(CloudSettings::kMacSettingsPath, Reply{200, fixture("macos.json")});

        Stores stores;
        const auto before = stores.stored();
        // Held by pointer so that the test can end the client's life while its request is still
        // open.
        auto cloud = std::make_unique<CloudSettings>(stores.refs(), parts());
        // Without this the client could be gone before its request reached the server, and no late
        // answer would come back to be ignored.
        QVERIFY(m_server.waitForHeld(1, 10s));
        cloud.reset();
        m_server.release();
        // The answer has to leave the server first; checking the stores earlier would prove
        // nothing about a late completion.
        QTRY_COMPARE_WITH_TIMEOUT(m_server.heldCount(), size_t(0), 10000);
        QVERIFY(tw::testing::earlierCompletionsRun(*m_session, m_server));
        // Runs what the completion may have queued for the main thread; the second pass takes up
        // anything queued during the first.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(describe(stores.stored()), describe(before));
        QCOMPARE(m_server.requestCount(CloudSettings::kMacSettingsPath), size_t(0));
    }

    void applyMacSettingsOfAnUndecodableDocumentChangesNothing() {
        Stores stores;
        // Offline, so the sync that starts by itself ends without applying anything and the direct
        // calls below are all that can change the stores.
        m_connected = false;
        StdoutCapture out;
        CloudSettings cloud(stores.refs(), parts());
        QSignalSpy finished(&cloud, &CloudSettings::syncFinished);
        QVERIFY(finished.wait(20000));
        out.stop();
        // Taken after that sync has ended, so the comparison covers only the document passed in
        // below.
        const auto before = stores.stored();
        LogCapture log;
        // A well-formed object that lacks required members. It is refused as a whole: the network
        // map it does carry is not applied either.
        cloud.applyMacSettings(std::string(R"({"name": "x", "network": {}})"));
        QCOMPARE(log.startingWith("Error decoding cloud settings JSON: ").size(), size_t(1));
        QCOMPARE(describe(stores.stored()), describe(before));
        // The same document with its console identifiers decodes like one without.
        cloud.applyMacSettings(fixture("macos.json"));
        QVERIFY(stores.geo->items().count("kp"));
    }
};

// No display is needed, but the QCoreApplication made here runs the event loop that delivers
// syncFinished and the timers.
QTEST_GUILESS_MAIN(CloudSettingsTest)
#include "CloudSettingsTest.moc"
