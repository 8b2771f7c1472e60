// When the app's cloud work starts: after the network monitor's first path or the longest wait, never
// without a configuration; and, with the real monitor in a network namespace, what the start-up round sends.

#include "Tarnwick/stores/CloudUpdateStart.h"

#include "Tarnwick/common/MainQueue.h"
#include "shared/NetworkManager.h"
#include "shared/SharedDefaults.h"
#include "tests/Tarnwick/stores/CloudTestStores.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/StdoutCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TrustingSession.h"
#include "tools/testservers/HttpsTestServer.h"

#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tw;
using namespace std::chrono_literals;
using tw::app::CloudUpdate;
using tw::app::CloudUpdateStart;
using tw::testservers::HttpsTestServer;
using tw::testservers::Reply;
using tw::testsupport::LogCapture;
using tw::testsupport::StdoutCapture;

namespace {

// Runs CloudUpdateStart with replaceable parts, so that the configuration, the network's first
// path, the longest wait and the making of the holder are all in the test's hands. The first three
// tests use PathAnnouncer and HolderCounter in place of the network and the cloud work, and look
// only at when the holder is asked for. The last test puts a real NetworkManager and HTTPS server
// into a network namespace and compares the requests received. Whatever a hook points to must
// outlive the CloudUpdateStart, so each test declares it first.
std::string configText(const std::string& baseURL) {
    return nlohmann::json{{"updateServerURL", baseURL},
                          {"consoleURL", baseURL},
                          {"geoIpURL", baseURL},
                          {"tenantId", "t-1234"},
                          {"rulesSecret", "t3stk3y!"}}
        .dump();
}

// The outer list holds one pair that begins with a string, so nlohmann::json builds the object
// {"rules":[]} and not a nested array.
const nlohmann::json kNoRules = {{"rules", nlohmann::json::array()}};

/// A callback that a test fires when it likes, from any thread.
struct PathAnnouncer {
    // Guards the list and the count while a callback is registered, and the list while it is
    // taken, because announce() may run on another thread.
    std::mutex mutex;
    // Callbacks registered and not yet fired; announce() empties the list, so each one fires at
    // most once.
    std::vector<std::function<void()>> waiting;
    // Counts registrations, not announcements: it stays at 1 after the callback has fired.
    int asked = 0;

    // The returned function holds a plain pointer to this object, which must therefore outlive the
    // parts it is put in.
    std::function<void(std::function<void()>)> hook() {
        return [this](std::function<void()> callback) {
            std::lock_guard lock(mutex);
            ++asked;
            waiting.push_back(std::move(callback));
        };
    }
    // Swaps the list out under the lock and calls the callbacks after releasing it. A callback
    // that registered again while the lock was held would deadlock, as std::mutex is not
    // recursive. The callbacks run on the thread that calls announce().
    void announce() {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            now.swap(waiting);
        }
        for (auto& callback : now)
            callback();
    }
};

/// Counts the holders made; makes none of the real work.
struct HolderCounter {
    int made = 0;
    // Turns false at the first call off the main thread and stays false. It is also true when no
    // call came, so it means something only next to a check of made.
    bool onMain = true;
    // Hands back a null holder, so these tests wait for the holderCreated signal and read the
    // count; holder() could not tell them that the hook ran.
    std::function<std::unique_ptr<CloudUpdate>(const platform::InstallationConfig&, std::function<bool()>)> hook() {
        return [this](const platform::InstallationConfig&, std::function<bool()>) {
            ++made;
            onMain = onMain && app::MainQueue::isMainThread();
            return std::unique_ptr<CloudUpdate>();
        };
    }
};

} // namespace

// Qt Test runs the private slots as tests and takes the rows for a slot from the one with the same
// name and _data. The gate() helper stands outside the slots section, so it is not run as a test.
class CloudUpdateStartTest : public QObject {
    Q_OBJECT

    CloudUpdateStart::Parts gate(PathAnnouncer& path, HolderCounter& holders, std::chrono::milliseconds wait) {
        CloudUpdateStart::Parts parts;
        // A complete configuration from memory, so start() gets past loading; the test of a
        // missing configuration replaces this part.
        parts.loadConfig = [] {
            return platform::InstallationConfig::parse(configText("https://127.0.0.1:9"), "t.conf");
        };
        parts.whenPathKnown = path.hook();
        parts.isConnected = [] { return false; };
        // Each test picks the wait to fit what it proves: 10 ms where no timer may be armed, 60 s
        // where the path must come first, 100 ms where the timer must fire.
        parts.longestWait = wait;
        parts.makeHolder = holders.hook();
        return parts;
    }

private slots:
    void initTestCase() { tw::setMainBundleIdentifier("com.tarnwick.macos.agent"); }

    // A broken file is a fault (error level); no file at all is a plain installation (notice). Either way nothing
    // starts.
    void withoutAConfigurationNothingStarts_data() {
        QTest::addColumn<bool>("present");
        QTest::newRow("a file without a console address") << true;
        QTest::newRow("no file") << false;
    }
    // Loads through the real file reader and expects start() to return false, one log entry that
    // names the file, and neither a registration for the path nor a holder.
    void withoutAConfigurationNothingStarts() {
        QFETCH(bool, present);
        test::TempDir dir("tw-cloud-start");
        // No console address.
        const auto file = present ? dir.write("tarnwick.conf", nlohmann::json{{"updateServerURL", "https://u.example"},
                                                                              {"geoIpURL", "https://g.example"},
                                                                              {"rulesSecret", "8chars!!"}}
                                                                   .dump())
                                  : dir.path() / "tarnwick.conf";
        PathAnnouncer path;
        HolderCounter holders;
        auto parts = gate(path, holders, 10ms);
        // Replaces the in-memory configuration from gate(). The path is captured by value, so the
        // function does not depend on the local variable.
        parts.loadConfig = [file] { return platform::InstallationConfig::load(file); };
        // Has to exist before start() runs, or the one entry would be missed.
        LogCapture log;
        CloudUpdateStart start(std::move(parts));
        QVERIFY(!start.start());
        QCOMPARE(log.entries().size(), size_t(1));
        const auto entry = log.entries().front();
        // rfind with position 0 can match only at the beginning, so this checks the prefix without
        // searching the whole message.
        QVERIFY2(entry.message.rfind("Cloud settings, rules download and device report are off: ", 0) == 0,
                 entry.message.c_str());
        QVERIFY2(entry.message.find(file.string()) != std::string::npos, entry.message.c_str());
        if (present) QVERIFY2(entry.message.find("\"consoleURL\"") != std::string::npos, entry.message.c_str());
        QCOMPARE(entry.level, present ? oslog::Level::error : oslog::Level::notice);
        // Loading comes before asking for the path: a failed load leaves nothing registered that
        // could fire later.
        QCOMPARE(path.asked, 0);
        QTest::qWait(50); // more than the longest wait: no timer was armed
        QCOMPARE(holders.made, 0);
        QVERIFY(!start.holder());
    }

    // Fires the path from a second thread and expects one holder, made on the main thread. The 60
    // s wait is far longer than the 10 s allowed for the signal, so the timer cannot be what
    // started the work.
    void theFirstPathStartsTheWorkOnTheMainThread() {
        PathAnnouncer path;
        HolderCounter holders;
        CloudUpdateStart start(gate(path, holders, 60s));
        QSignalSpy created(&start, &CloudUpdateStart::holderCreated);
        QVERIFY(start.start());
        QCOMPARE(path.asked, 1);
        // Gives anything already posted to the main thread its chance to run; without this the
        // zero below would prove little.
        QCoreApplication::processEvents();
        QCOMPARE(holders.made, 0); // nothing before the path is known

        // The thread is joined before the wait, and no events are processed in between.
        // QSignalSpy::wait() reports only a signal that arrives while it waits, so turning the
        // event loop here could swallow the one it needs.
        std::thread monitor([&] { path.announce(); });
        monitor.join();
        QVERIFY(created.wait(10000));
        QCOMPARE(holders.made, 1);
        QVERIFY(holders.onMain);
        QVERIFY(start.start()); // started already: nothing more
        QCoreApplication::processEvents();
        QCOMPARE(holders.made, 1);
    }

    void theLongestWaitStartsTheWorkWhenNoPathComes() {
        PathAnnouncer path;
        HolderCounter holders;
        CloudUpdateStart start(gate(path, holders, 100ms));
        QSignalSpy created(&start, &CloudUpdateStart::holderCreated);
        QVERIFY(start.start());
        QVERIFY(created.wait(10000));
        QCOMPARE(holders.made, 1);
        // The announcer still holds the callback registered by start(), so this really fires it;
        // the event loop then turns once to let posted work run before the count is read.
        path.announce(); // a path that comes late starts nothing more
        QCoreApplication::processEvents();
        QCOMPARE(holders.made, 1);
    }

    void theRealMonitorDecidesWhatTheStartUpRoundSends_data() {
        QTest::addColumn<bool>("routed");
        QTest::addRow("only loopback: nothing is sent") << false;
        QTest::addRow("a veth link with a default route: the whole round") << true;
    }

    // Builds the server, monitor and session inside the namespace, runs the start-up round from
    // the main thread, then compares the recorded requests with what the row allows.
    void theRealMonitorDecidesWhatTheStartUpRoundSends() {
        QFETCH(bool, routed);
        if (auto why = tw::testing::networkNamespaceUnavailable()) QSKIP(why->c_str());

        // The computer: a namespace with only its loopback, or the client side of a veth pair whose default
        // route leads to the peer. The console and the update server listen on its loopback either way.
        std::unique_ptr<tw::testing::Netns> alone;
        std::unique_ptr<tw::testing::NetnsPair> pair;
        std::string name;
        if (routed) {
            pair = std::make_unique<tw::testing::NetnsPair>("cu");
            QVERIFY2(pair->ok(), pair->error().c_str());
            name = pair->client();
        } else {
            alone = std::make_unique<tw::testing::Netns>("tw-cu");
            QVERIFY2(alone->ok(), alone->error().c_str());
            name = alone->name();
        }

        // Declared out here because they are made on the helper thread but used after it ends.
        // Locals are destroyed in reverse order, so these go before the namespace they live in.
        std::unique_ptr<HttpsTestServer> server;
        std::unique_ptr<NetworkManager> network;
        std::shared_ptr<platform::URLSession> session;
        // The device report is built on the global pool and asks the monitor whether to send: every pool job
        // ends before the monitor and the session go, also when a check below ends the test early.
        struct PoolDrain {
            ~PoolDrain() { QThreadPool::globalInstance()->waitForDone(); }
        } drainPoolFirst;
        // Written on the helper thread and read only after join(), which orders the two accesses.
        bool entered = false;
        // On Linux a network namespace belongs to a thread and is inherited by the threads it
        // creates. Entering it on a helper thread leaves the main thread where it was.
        std::thread inside([&] {
            tw::testing::EnterNetns here(name);
            // Qt Test's checks only return from the function they stand in, so the helper thread
            // just stops early and the main thread reports the failure after join().
            if (!here.ok()) return;
            entered = true;
            server = std::make_unique<HttpsTestServer>();
            server->setReply("/common/get_globals.php",
                             Reply{200, nlohmann::json{{"whitelist", kNoRules}, {"blacklist", kNoRules}}.dump()});
            server->setReply("/common/get_macos.php", Reply{200, nlohmann::json{{"name", "n"},
                                                                                {"network", nlohmann::json::object()},
                                                                                {"whitelist", kNoRules},
                                                                                {"blacklist", kNoRules},
                                                                                {"geography", {{"regions", {"BY"}}}}}
                                                                     .dump()});
            server->setReply("/common/collect_device.php", Reply{200, "{}"});
            Reply rules(200, "enciphered rules", "application/octet-stream");
            rules.headers.emplace_back("Last-Modified", "Tue, 04 Mar 2025 10:15:00 GMT");
            server->setReply("/privacy/mac/tarnwick_filters.amc", rules);
            if (!server->start()) return;
            // Threads made here (the monitor's, the session's, the server's) stay in the namespace.
            network = std::make_unique<NetworkManager>();
            session = tw::testing::sessionTrusting(*server);
        });
        inside.join();
        QVERIFY2(entered && server && server->port() > 0, "the namespace could not be entered or served");

        test::CloudTestStores stores;
        test::TempDir filters("tw-cloud-start-filters");
        CloudUpdateStart::Parts parts;
        const std::string base = server->baseURL();
        parts.loadConfig = [base] { return platform::InstallationConfig::parse(configText(base), "t.conf"); };
        NetworkManager* monitor = network.get();
        parts.whenPathKnown = [monitor](std::function<void()> callback) {
            monitor->whenPathKnown(std::move(callback));
        };
        parts.isConnected = [monitor] { return monitor->isConnected(); };
        parts.longestWait = 60s; // the monitor's first path must be what starts it
        // Captures the session, stores and filter directory by reference; all are declared before
        // start and so outlive it.
        parts.makeHolder = [&](const platform::InstallationConfig& config, std::function<bool()> isConnected) {
            auto holderParts = CloudUpdate::Parts::fromConfig(config, session);
            holderParts.isConnected = std::move(isConnected);
            holderParts.filtersDirectory = filters.path();
            return std::make_unique<CloudUpdate>(stores.refs(), std::move(holderParts));
        };

        StdoutCapture out;
        CloudUpdateStart start(std::move(parts));
        QSignalSpy created(&start, &CloudUpdateStart::holderCreated);
        (void)start.start();
        (void)created.wait(20000);
        CloudUpdate* holder = start.holder();
        // The slots are connected only after the holder exists, so a sync that ended earlier would
        // go unseen; the wait below therefore also accepts isSyncing() being false.
        bool synced = false, checked = false;
        if (holder) {
            connect(&holder->cloudSettings(), &app::CloudSettings::syncFinished, this, [&] { synced = true; });
            connect(&holder->updateRules(), &app::UpdateRules::rulesChecked, this, [&] { checked = true; });
            (void)QTest::qWaitFor([&] { return (synced || !holder->cloudSettings().isSyncing()) && checked; }, 20000);
            // The device report is built on the global pool and is tied to neither signal, so the
            // routed row waits for the fourth request as well.
            if (routed) (void)server->waitForRequests(4, 20s);
        }
        // Capture ends before the first check that can fail, which keeps the test's own log out of
        // the lines compared below. The results of the waits above are dropped for the same
        // reason: a timeout shows up in these checks.
        out.stop();
        QVERIFY2(holder, "no holder was made after the monitor's first path");
        QCOMPARE(CloudUpdate::shared(), holder);
        QCOMPARE(monitor->isConnected(), routed);

        std::vector<std::string> paths;
        for (const auto& r : server->requests()) {
            paths.push_back(r.method + " " + r.path);
            qInfo("recorded: %s %s (%zu bytes of body)", r.method.c_str(), r.target.c_str(), r.body.size());
        }
        // The requests may arrive in any order, so both sides are compared sorted.
        std::sort(paths.begin(), paths.end());
        if (routed) {
            QCOMPARE(paths, (std::vector<std::string>{"GET /common/get_globals.php", "GET /common/get_macos.php",
                                                      "GET /privacy/mac/tarnwick_filters.amc",
                                                      "POST /common/collect_device.php"}));
            // The seeded list holds only "ir" and "cu", so "by" must come from the console's
            // reply, where it is written "BY".
            QVERIFY(stores.geo->items().count("by"));
        } else {
            // The message may be evaluated even when the check passes, and front() on an empty
            // vector is undefined, hence the condition.
            QVERIFY2(paths.empty(), paths.empty() ? "" : paths.front().c_str());
            QCOMPARE(out.lines(), std::vector<std::string>{"Error making request: Network Error"});
        }
    }
};

// Runs the slots under a QCoreApplication, which supplies the event loop that the signal waits
// need, without a display.
QTEST_GUILESS_MAIN(CloudUpdateStartTest)
#include "CloudUpdateStartTest.moc"
