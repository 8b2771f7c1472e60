// The rules-status notification: the state it sets at once, and what a desktop notification server shows about a
// second later.

#include "Tarnwick/control/Firewall.h"
#include "shared/SharedDefaults.h"
#include "tests/Tarnwick/control/ControlScene.h"
#include "tests/Tarnwick/control/NotificationServer.h"
#include "tests/support/PrivateBus.h"

#include <QTest>

using namespace tw::app;
using namespace std::chrono_literals;

// The buses, services and platform are made once for both data rows, while each row builds its own
// notification server, log capture and firewall. The platform holds plain pointers to the three
// services, so these have to outlive it.
class FirewallNotificationTest : public QObject {
    Q_OBJECT

    std::unique_ptr<tw::test::PrivateBus> systemBus, sessionBus;
    std::unique_ptr<tw::platform::FilterManager> filterManager;
    std::unique_ptr<tw::platform::DistributedNotificationCenter> center;
    std::unique_ptr<tw::platform::UserNotificationCenter> notifications;
    std::unique_ptr<AppPlatform> platform;

private slots:
    void initTestCase() {
        tw::setMainBundleIdentifier("com.tarnwick.macos.agent");
        std::string why;
        systemBus = tw::test::PrivateBus::start(&why);
        // A machine without a bus daemon skips the whole class, because QSKIP in initTestCase()
        // skips every test function. Once one bus has started, a second that does not start counts
        // as a failure.
        if (!systemBus) QSKIP(why.c_str());
        sessionBus = tw::test::PrivateBus::start(&why);
        QVERIFY2(sessionBus, why.c_str());
        filterManager = std::make_unique<tw::platform::FilterManager>(
            tw::platform::BusAddress::at(systemBus->address()), tw::test::kMachServiceName);
        center = std::make_unique<tw::platform::DistributedNotificationCenter>(sessionBus->address());
        notifications = std::make_unique<tw::platform::UserNotificationCenter>(sessionBus->address());
        platform = std::make_unique<AppPlatform>(AppPlatform{*tw::platform::Bundle::atPath("/")});
        platform->filterManager = filterManager.get();
        platform->distributedCenter = center.get();
        platform->userNotifications = notifications.get();
    }

    void cleanupTestCase() {
        // The platform goes before the services its pointers refer to. The buses are left to the
        // destructor, so the services still have their connections' other end while they shut
        // down.
        platform.reset();
        notifications.reset();
        center.reset();
        filterManager.reset();
    }

    void rulesStatus_data() {
        QTest::addColumn<bool>("success");
        QTest::addColumn<ProtectionStatus>("state");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        QTest::newRow("downloaded") << true << ProtectionStatus::Protected << "Tarnwick Rules Downloaded"
                                    << "Tarnwick rules have been downloaded and applied.";
        QTest::newRow("failed") << false << ProtectionStatus::Initializing << "Warning"
                                << "Tarnwick rules could not be downloaded from the server. Please check your "
                                   "internet connection and try again later.";
    }
    void rulesStatus() {
        QFETCH(bool, success);
        QFETCH(ProtectionStatus, state);
        QFETCH(QString, title);
        QFETCH(QString, body);
        // The server owns its name before the firewall exists, so the request finds someone to
        // answer it. The log capture is also in place first, or the line of the initial load could
        // be missed.
        tw::test::NotificationServer server(sessionBus->address());
        tw::test::AppLines lines;
        Firewall firewall(*platform);
        // Nobody serves the filter configuration on this system bus, so the firewall's first load
        // ends in an error line. Waiting for it keeps that answer from arriving between the call
        // below and the check of the state.
        QTRY_VERIFY2_WITH_TIMEOUT(!lines.startingWith("Failed to load the filter configuration").empty(),
                                  "the first load did not answer", 10000);
        QCOMPARE(firewall.protectedState(), ProtectionStatus::Unprotected);

        // Taken before the call, so the measured span can only be longer than the real delay. With
        // a trigger of one second it comes to about 1000 ms, and the limit of 950 ms leaves 50 ms
        // for timer tolerance.
        const auto asked = std::chrono::steady_clock::now();
        firewall.showRulesStatusNotification(success);
        QTRY_COMPARE_WITH_TIMEOUT(firewall.protectedState(), state, 10000);
        QTRY_VERIFY2_WITH_TIMEOUT(lines.contains("Notification successfully scheduled."), "not scheduled", 10000);
        QTRY_COMPARE_WITH_TIMEOUT(server.shown().size(), size_t(1), 10000);
        const auto shown = server.shown().front();
        QCOMPARE(QString::fromStdString(shown.title), title);
        QCOMPARE(QString::fromStdString(shown.body), body);
        QCOMPARE(QString::fromStdString(shown.application), QString("Tarnwick"));
        // The request's trigger: shown a second after it was added, not at once.
        QVERIFY(shown.at - asked >= 950ms);
    }
};

QTEST_GUILESS_MAIN(FirewallNotificationTest)
#include "FirewallNotificationTest.moc"
