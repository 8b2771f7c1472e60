// The app's XPC client hooks into its stores: a geo log that the extension pushes reaches the map's store,
// through the real client and a stand-in extension on a private bus.

#include "Tarnwick/screens/app/AppScene.h"
#include "Tarnwick/common/MainQueue.h"
#include "Tarnwick/control/AppPlatform.h"
#include "Tarnwick/control/ClientXPC.h"
#include "Tarnwick/stores/LocationManager.h"
#include "shared/SharedDefaults.h"
#include "tests/Tarnwick/control/StandInAgent.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TempDir.h"

#include <QTest>

#include <cstdlib>

using namespace tw::app;

namespace {

constexpr int kWaitMs = 15000;

// Everything but the id, address and coordinates is fixed, so two records with equal coordinates
// describe the same place under different addresses.
tw::GeoClass place(const char* address, const char* latitude, const char* longitude) {
    tw::GeoClass record;
    record.id = tw::UUID::random();
    record.ipAddress = address;
    record.timeStamp = 1800000000;
    record.til = 3600;
    record.countryCode = "DE";
    record.country = "Germany";
    record.region = "Berlin";
    record.city = "Berlin";
    record.latitude = latitude;
    record.longitude = longitude;
    return record;
}

} // namespace

class AppSceneTest : public QObject {
    Q_OBJECT

private slots:
    void aPushedGeoLogReachesTheMapsStore() {
        std::string why;
        auto bus = tw::test::PrivateBus::start(&why);
        // Without a private bus the test is skipped, not failed.
        if (!bus) QSKIP(why.c_str());
        tw::test::TempDir dir("tw-scene");
        setenv("TARNWICK_CONTAINER_ROOT", dir.path().c_str(), 1);
        // The map's store asks for the computer's position over the system bus: this one has no location service.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
        tw::setMainBundleIdentifier("com.tarnwick.macos.agent");

        auto agent = tw::test::StandInAgent::start(bus->address(), {true, true, true, true, "Tarnwick"}, &why);
        QVERIFY2(agent, why.c_str());
        tw::platform::FilterManager filterManager(tw::platform::BusAddress::at(bus->address()),
                                                  ClientXPC::machServiceName);
        bool loaded = false;
        // The result is handed to the main queue, which the polling below keeps running. An error
        // leaves the flag false, so a failed load also shows up as a timeout.
        filterManager.loadFromPreferences([&](auto error) { MainQueue::async([&, error] { loaded = !error; }); });
        QTRY_VERIFY2_WITH_TIMEOUT(loaded, "the stand-in's configuration did not load", kWaitMs);
        AppPlatform platform{*tw::platform::Bundle::atPath(dir.path())};
        platform.bus = tw::platform::BusAddress::at(bus->address());
        // Borrowed by address: the manager is declared before the client and is therefore
        // destroyed after it.
        platform.filterManager = &filterManager;
        platform.groupDefaults = tw::SharedDefaults::shared().groupDefaults(); // the suite the stores read
        auto& map = LocationManager::shared();
        // The store is shared by the whole process; starting empty ties the later count to this
        // push.
        QVERIFY(map.geoLogs().isEmpty());

        ClientXPC client(platform, appClientHooks());
        QTRY_VERIFY2_WITH_TIMEOUT(agent->calls().size() >= 3, "the client did not connect", kWaitMs);
        const std::vector<tw::GeoClass> log{place("192.0.2.1", "52.52", "13.405"),
                                            place("192.0.2.2", "48.137", "11.575"),
                                            place("192.0.2.3", "52.52", "13.405")};
        agent->appProxy()->updateGeoDataDefaults(tw::encodeList(log));
        // Three records give two entries: the third repeats the first's coordinates, 52.52 and
        // 13.405.
        QTRY_COMPARE_WITH_TIMEOUT(map.geoLogs().size(), qsizetype(2), kWaitMs);
        QCOMPARE(map.mapLocationPins().size(), qsizetype(2));
        QCOMPARE(QString::fromStdString(map.geoLogs().front().ipAddress), QString("192.0.2.1"));
    }
};

QTEST_GUILESS_MAIN(AppSceneTest)
#include "AppSceneTest.moc"
