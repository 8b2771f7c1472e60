// The app's device report as the console receives it, side by side with the extension's over the same
// machine.

#include "Tarnwick/stores/CollectDevice.h"

#include "com_tarnwick_macos_agent_filter/filter/AgentGeoRules.h"
#include "com_tarnwick_macos_agent_filter/services/CloudService.h"
#include "shared/SharedDefaults.h"
#include "tests/platform/hardware/HardwareFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TcpProbe.h"
#include "tests/support/TrustingSession.h"
#include "tools/testservers/HttpsTestServer.h"

#include <QTest>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

using namespace tw;
using namespace std::chrono_literals;
using tw::app::CollectDevice;
using tw::testservers::HttpsTestServer;
using tw::testservers::Reply;
using tw::testsupport::LogCapture;

namespace {

// Sends the app's device report to a local HTTPS server and compares the JSON received with the
// report that CloudService builds from the same inputs. Serial, tenant, host name, clock and
// hardware are fixed, so a difference between the two comes from the code and not from the machine
// running the test. The server, session and hardware fixture are set up once and shared by the
// tests; parts() makes a fresh set of inputs from them each time. The other tests cover the
// offline case and a failed connection.
constexpr const char* kSerial = "C02TW1APP9";
constexpr const char* kTenant = "tenant 7/a";
/// 2025-03-04 12:00:00.9 UTC: the report carries the whole second.
constexpr double kNow = 1741089600.9;

} // namespace

class CollectDeviceTest : public QObject {
    Q_OBJECT

    HttpsTestServer m_server;
    // Made from the running server in initTestCase(), so it is null until then and parts() must
    // not be called earlier.
    std::shared_ptr<platform::URLSession> m_session;
    tw::testing::HardwareFixture m_hardware;
    // Shared by the app's and the extension's reports, so both read the same fixture.
    std::shared_ptr<platform::HardwareInfo> m_info;

    // Builds the inputs anew for each reporter, so a test can alter one, such as the console
    // address, without touching the others. The connected flag is copied into the function and
    // stays fixed.
    CollectDevice::Parts parts(bool connected = true) {
        CollectDevice::Parts p;
        p.session = m_session;
        p.consoleURL = m_server.baseURL();
        p.tenantId = kTenant;
        p.isConnected = [connected] { return connected; };
        p.hardware = m_info;
        p.deviceSerial = [] { return std::string(kSerial); };
        p.hostName = [] { return std::string("Front desk"); };
        p.now = [] { return kNow; };
        p.shortVersion = "1.4.2";
        p.buildVersion = "";
        return p;
    }

private slots:
    void initTestCase() {
        tw::setMainBundleIdentifier("com.tarnwick.macos.agent");
        QVERIFY2(m_server.start(), m_server.lastError().c_str());
        m_server.setReply(CollectDevice::kCollectDevicePath, Reply{200, "{\"status\":\"ok\"}"});
        m_session = tw::testing::sessionTrusting(m_server);
        m_hardware.setProductName("MacBookPro11,3");
        m_hardware.setBrand("Intel(R) Core(TM) i7-4870HQ CPU @ 2.50GHz");
        m_hardware.write("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
        // Built after the fixture is filled in, with the architecture named outright so that the
        // host's own does not matter.
        m_info = std::make_shared<platform::HardwareInfo>(platform::HardwareInfo::Options{m_hardware.root(), "x86_64"});
    }

    // Runs before each test and drops earlier requests, so that a count or front() refers to the
    // current test alone.
    void init() { m_server.clearRequests(); }

    // Checks the request's form first, then each key of the extension's report against the app's,
    // and last the literal values, which would catch both reports being wrong in the same way.
    void theConsoleGetsTheExtensionsKeys() {
        CollectDevice reporter(parts());
        reporter.buildReport();
        QVERIFY(m_server.waitForRequests(1, 20s, CollectDevice::kCollectDevicePath));
        auto request = m_server.requests(CollectDevice::kCollectDevicePath).front();
        QCOMPARE(request.method, std::string("POST"));
        QCOMPARE(request.header("Content-Type").value_or(""), std::string("application/json"));
        QCOMPARE(request.header("Authorization").value_or(""), std::string("Basic dGFybndpY2s6bW92dTdzZWw="));
        QCOMPARE(request.params.size(), size_t(0));
        // With exceptions switched off, a body that is not JSON gives a discarded value;
        // is_object() is then false and the message shows the body.
        auto sent = nlohmann::json::parse(request.body, nullptr, false);
        QVERIFY2(sent.is_object(), request.body.c_str());

        // The extension's report over the same machine, clock and identities.
        CloudService::Parts cloud;
        cloud.session = m_session;
        cloud.consoleURL = m_server.baseURL();
        cloud.tenantId = kTenant;
        cloud.environment.isConnected = [] { return true; };
        cloud.environment.deviceSerial = [] { return std::string(kSerial); };
        cloud.environment.hostName = [] { return std::string("Front desk"); };
        cloud.environment.now = [] { return kNow; };
        cloud.environment.hardware = m_info;
        cloud.environment.shortVersion = "1.4.2";
        cloud.environment.buildVersion = "";
        // As the console would read it.
        const auto extension = nlohmann::json::parse(CloudService(std::move(cloud)).deviceReport().dump());

        // The loop below walks only the extension's keys and would not notice an extra one from
        // the app; the fixed count does.
        QCOMPARE(sent.size(), size_t(17));
        for (const auto& [key, value] : extension.items()) {
            QVERIFY2(sent.contains(key), key.c_str());
            // nlohmann::json holds 1 and 1.0 to be equal, so the type is compared as well. It also
            // tells signed from unsigned integers, which is why the extension's report is written
            // out and parsed again: both sides then have the types the parser gives.
            QVERIFY2(sent[key].type() == value.type(), key.c_str());
            QVERIFY2(sent[key] == value, (key + ": " + sent[key].dump() + " vs " + value.dump()).c_str());
        }
        // 1741089600.9 loses its fraction and is then multiplied by 1000. Rounding would end in
        // 601000, and keeping the fraction would end in 600900.
        QCOMPARE(sent["timestamp"].get<std::int64_t>(), std::int64_t(1741089600000));
        QCOMPARE(sent["build"].get<std::string>(), std::string(""));
        QCOMPARE(sent["tarnwick"].get<std::string>(), std::string("1.4.2"));
        // Compared as JSON values, so a string "1" would fail the check instead of throwing from
        // get().
        QVERIFY(sent["systemid"] == nlohmann::json(1));
        QVERIFY(sent["server"] == nlohmann::json(0));
        QCOMPARE(sent["systemver"].get<std::string>(), std::string("12"));
        // The NAME and VERSION_ID of the fixture's os-release file, joined by a space.
        QCOMPARE(sent["systemos"].get<std::string>(), std::string("Debian GNU/Linux 12"));
        QCOMPARE(sent["product"].get<std::string>(), std::string("MacBook Pro (Retina, 15-inch, Mid 2014)"));
        QCOMPARE(sent["deviceid"].get<std::string>(), std::string(kSerial));
        QCOMPARE(sent["tenantid"].get<std::string>(), std::string(kTenant));
    }

    // Calls send() directly with a finished report. A count of zero means little while a request
    // could still be under way, so the session is waited on first; the count covers the report's
    // path only.
    void offlineSendsNothing() {
        CollectDevice reporter(parts(false));
        reporter.send(reporter.report().dump());
        QVERIFY(tw::testing::earlierCompletionsRun(*m_session, m_server));
        QCOMPARE(m_server.requestCount(CollectDevice::kCollectDevicePath), size_t(0));
    }

    void aTransportFailureIsLogged() {
        auto p = parts();
        // Nothing listens on this port, so the connection itself fails and no HTTP status is
        // involved.
        p.consoleURL = "https://127.0.0.1:" + std::to_string(tw::testing::closedLoopbackPort());
        LogCapture log;
        CollectDevice reporter(std::move(p));
        reporter.buildReport();
        // The failure arrives after buildReport() has returned, so the log is polled while events
        // are processed.
        QTRY_VERIFY_WITH_TIMEOUT(!log.startingWith("HTTP Error: ").empty(), 20000);
        auto line = log.startingWith("HTTP Error: ").front();
        QVERIFY2(line.find("Couldn't connect to server") != std::string::npos, line.c_str());
    }
};

QTEST_GUILESS_MAIN(CollectDeviceTest)
#include "CollectDeviceTest.moc"
