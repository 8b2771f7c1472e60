// The map's store: its position from a real position source (an NMEA recording), the time-zone fallback,
// and the geo log read from a real suite into pins, also under a locale that writes decimal commas.

#include "Tarnwick/stores/LocationManager.h"

#include "Tarnwick/common/MainQueue.h"
#include "tests/support/CommaLocale.h"
#include "tests/support/Files.h"
#include "tests/support/SilentPositionSource.h"
#include "tests/support/StdoutCapture.h"
#include "tests/support/TempDir.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGeoPositionInfoSource>
#include <QLocale>
#include <QNmeaPositionInfoSource>
#include <QSignalSpy>
#include <QTest>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

using namespace tw;
using tw::app::LocationManager;
using tw::app::MapLocation;
using tw::app::MapRegion;
using tw::testsupport::StdoutCapture;

// glibc keeps the search path of a locale loaded through LOCPATH for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this function by its unmangled name, hence the C linkage, and reads one
    // rule from each line. A leak with a matching function in its stack is then not reported.
    // Without the sanitizer nothing calls it.
    return "leak:__argz_add_sep\nleak:__argz_create_sep\n";
}

namespace {

/// A location service that refuses, as one does when the user said no.
class RefusingSource : public QGeoPositionInfoSource {
public:
    explicit RefusingSource(QObject* parent) : QGeoPositionInfoSource(parent) {}
    void setUpdateInterval(int) override {}
    // An invalid position, so that no earlier fix can stand in for the refused one.
    QGeoPositionInfo lastKnownPosition(bool) const override { return {}; }
    PositioningMethods supportedPositioningMethods() const override { return AllPositioningMethods; }
    int minimumUpdateInterval() const override { return 0; }
    Error error() const override { return AccessError; }
    // The error is queued, so it arrives from the event loop after startUpdates() has returned and
    // not in the middle of the caller's setup. With this as the context object, the call is
    // dropped if the source is destroyed first.
    void startUpdates() override {
        QMetaObject::invokeMethod(
            this, [this] { emit errorOccurred(AccessError); }, Qt::QueuedConnection);
    }
    void stopUpdates() override {}
    void requestUpdate(int) override {}
};

using SilentSource = tw::test::SilentPositionSource;

// The counter runs on across all tests, so no two records share an id; the first ends in
// 000000000001. The id takes 36 characters and a terminator, which fits the buffer of 40.
// Coordinates are passed as text because the tests depend on their exact spelling.
nlohmann::json record(const std::string& ip, const std::string& latitude, const std::string& longitude) {
    static int n = 0;
    char id[40];
    std::snprintf(id, sizeof id, "6F9619FF-8B86-D011-B42D-%012d", ++n);
    return {{"id", id},
            {"ipAddress", ip},
            {"timeStamp", 1741089600.5},
            {"til", 86400},
            {"countryCode", "DE"},
            {"country", "Germany"},
            {"region", "Berlin"},
            {"city", "Berlin"},
            {"latitude", latitude},
            {"longitude", longitude}};
}

// Holds what the tests compare of a pin. The id is left out, since a reload gives the same record
// a new one.
struct PinView {
    std::string name;
    double latitude, longitude;
    bool operator==(const PinView&) const = default;
};

// Keeps the order of the pins, so comparing two views also checks the order.
std::vector<PinView> view(const QList<MapLocation>& pins) {
    std::vector<PinView> out;
    for (const auto& p : pins)
        out.push_back({p.name.toStdString(), p.latitude, p.longitude});
    return out;
}

/// A coordinate as the extension writes it, whatever the locale.
std::string decimal(double value) {
    char buffer[64];
    // std::to_chars writes a point under any locale and gives the shortest text that reads back as
    // the same double. It adds no terminator, so the string is built up to end.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

// A millionth of a degree is about 0.11 m of latitude. NaN is near nothing, as the comparison is
// then false.
bool near(double a, double b) {
    return std::fabs(a - b) < 1e-6;
}

} // namespace

class LocationManagerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDir> m_dir;
    // Declared after the directory, so on destruction the suite is released before the directory
    // that holds its file.
    std::shared_ptr<platform::DefaultsSuite> m_suite;

    // Puts the suite, the position source and the time zone under the test's control, so the
    // results do not depend on where the machine stands. The zone is captured by value because the
    // store calls the function after this one has returned.
    LocationManager::Parts parts(std::function<QGeoPositionInfoSource*(QObject*)> source,
                                 QByteArray zone = "Europe/Paris") {
        LocationManager::Parts p;
        p.groupDefaults = m_suite;
        p.positionSource = std::move(source);
        p.timeZoneId = [zone] { return zone; };
        return p;
    }
    // A factory that returns null stands for a machine without a location service.
    static std::function<QGeoPositionInfoSource*(QObject*)> noSource() {
        return [](QObject*) -> QGeoPositionInfoSource* { return nullptr; };
    }

    // Writes the log as text under the key the store reads. A store built afterwards reads it by
    // itself; an existing one is told with reloadGeoLogs().
    void storeLog(const nlohmann::json& records) { QVERIFY(m_suite->set("geoData", records.dump())); }

    /// Runs the geo-data table: stored log, then what the store publishes.
    void geoDataTable() {
        struct Case {
            const char* name;
            nlohmann::json stored; // null: the key is missing
            std::vector<PinView> pins;
            std::size_t logs;
        };
        // Logs and pins are counted apart. Duplicates are found by the text of the coordinates: of
        // the first four records the third repeats "52.52" and is dropped, while "52.5200" stays
        // although it is the same number, which leaves three. A record with unusable coordinates
        // stays in the log and just gets no pin, so the second case has eleven logs and two pins.
        const std::vector<Case> cases = {
            {"duplicates keep the first address, in stored order",
             nlohmann::json::array({record("198.51.100.7", "52.52", "13.405"), record("192.0.2.1", "-33.86", "151.2"),
                                    record("198.51.100.8", "52.52", "13.405"),
                                    record("203.0.113.9", "52.5200", "13.405")}),
             {{"198.51.100.7", 52.52, 13.405}, {"192.0.2.1", -33.86, 151.2}, {"203.0.113.9", 52.52, 13.405}},
             3},
            {"coordinates that are not whole C-locale decimals give no pin",
             nlohmann::json::array({record("a", "12,5", "3.5"), record("b", " 12.5", "3.5"),
                                    record("c", "12.5", "east"), record("d", "", "3.5"), record("e", "inf", "3.5"),
                                    record("f", "nan", "3.5"), record("g", "1e999", "3.5"), record("h", "0x1p3", "3.5"),
                                    record("i", "12.5 ", "3.5"), record("j", "-0.1277583", "51.5073513"),
                                    record("k", "1e1", "-2")}),
             {{"j", -0.1277583, 51.5073513}, {"k", 10, -2}},
             11},
            {"coordinates off the globe give no pin; its edges do",
             nlohmann::json::array({record("a", "123.4", "13.4"), record("b", "52.5", "500"), record("c", "1e300", "0"),
                                    record("d", "-90.0001", "0"), record("e", "0", "180.5"), record("f", "0", "-1e300"),
                                    record("g", "90", "-180"), record("h", "-90", "180")}),
             {{"g", 90, -180}, {"h", -90, 180}},
             8},
            {"an empty log", nlohmann::json::array(), {}, 0},
        };
        for (const auto& c : cases) {
            storeLog(c.stored);
            // The log must be stored by now, because the store starts to read it when it is
            // constructed. The pins arrive later through the event loop, so the spy attached next
            // still sees them.
            LocationManager store(parts(noSource()));
            QSignalSpy pinsChanged(&store, &LocationManager::mapLocationPinsChanged);
            // Cases that expect no pins skip this wait, as there may be no signal to wait for.
            QTRY_VERIFY2_WITH_TIMEOUT(!pinsChanged.isEmpty() || c.pins.empty(), c.name, 10000);
            QTRY_COMPARE_WITH_TIMEOUT(size_t(store.geoLogs().size()), c.logs, 10000);
            // The doubles are compared exactly: a correctly read decimal gives the same value as
            // the literal in the table.
            QVERIFY2(view(store.mapLocationPins()) == c.pins, c.name);
        }

        // A thousand distinct places: a thousand pins, each with an id of its own.
        nlohmann::json many = nlohmann::json::array();
        for (int i = 0; i < 1000; ++i)
            many.push_back(record("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                                  decimal(-89.0 + i * 0.17), decimal(-179.5 + i * 0.35)));
        storeLog(many);
        LocationManager store(parts(noSource()));
        QTRY_COMPARE_WITH_TIMEOUT(store.mapLocationPins().size(), qsizetype(1000), 10000);
        QCOMPARE(store.geoLogs().size(), qsizetype(1000));
        // A set drops repeats, so a size of 1000 proves that all ids differ.
        QSet<QUuid> ids;
        for (const auto& pin : store.mapLocationPins())
            ids.insert(pin.id);
        QCOMPARE(ids.size(), qsizetype(1000));
        QCOMPARE(store.mapLocationPins()[999].name, QString("10.0.3.231"));
        QVERIFY(near(store.mapLocationPins()[999].latitude, -89.0 + 999 * 0.17));

        // The key goes: the log empties, the pins stay as they were.
        const auto before = store.mapLocationPins();
        QVERIFY(m_suite->remove("geoData"));
        store.reloadGeoLogs();
        QTRY_VERIFY_WITH_TIMEOUT(store.geoLogs().isEmpty(), 10000);
        // One more pass of the event loop gives a late change of the pins the chance to show
        // before they are compared.
        QCoreApplication::processEvents();
        QCOMPARE(store.mapLocationPins(), before);

        // Text that is no log at all is treated alike.
        storeLog(nlohmann::json::array({record("x", "1", "2")}));
        // The log has to hold a record again first; it is empty from the step before, and the wait
        // for an empty log would otherwise prove nothing.
        store.reloadGeoLogs();
        QTRY_COMPARE_WITH_TIMEOUT(store.geoLogs().size(), qsizetype(1), 10000);
        QVERIFY(m_suite->set("geoData", std::string("not json")));
        store.reloadGeoLogs();
        QTRY_VERIFY_WITH_TIMEOUT(store.geoLogs().isEmpty(), 10000);
        // The pin made from record x is still there: a log that cannot be read leaves the pins
        // alone, as a missing key does.
        QCOMPARE(store.mapLocationPins().size(), qsizetype(1));
    }

private slots:
    // A new directory and suite file for each test function, so no stored log carries over.
    void init() {
        m_dir = std::make_unique<test::TempDir>("tw-location");
        m_suite = platform::DefaultsSuite::openFile(m_dir->path() / "suite.json");
        QVERIFY(m_suite);
    }

    void regions() {
        // 2,500 km each way at San Francisco; spans capped at the whole world; a pole spans every longitude.
        const MapRegion start = MapRegion::fromDistances(37.7749, -122.4194, 2500000, 2500000);
        // 111320 m count as one degree of latitude, so 2500 km are about 22.46 degrees. A degree
        // of longitude shrinks with the cosine of the latitude, 0.7904 here, which gives about
        // 28.41 degrees.
        QVERIFY(near(start.latitudeDelta, 2500000 / 111320.0));
        QVERIFY(near(start.longitudeDelta, 2500000 / (111320.0 * std::cos(37.7749 * std::numbers::pi / 180))));
        // Uncapped, 1e9 m would be about 8983 degrees of latitude, and twice that in longitude at
        // 60 degrees north, where the cosine is one half.
        const MapRegion huge = MapRegion::fromDistances(60, 10, 1e9, 1e9);
        QCOMPARE(huge.latitudeDelta, 180.0);
        QCOMPARE(huge.longitudeDelta, 360.0);
        // The cosine is practically zero at the pole, so even 1 km would come out far beyond the
        // cap.
        QCOMPARE(MapRegion::fromDistances(90, 0, 1000, 1000).longitudeDelta, 360.0);

        // Read before the event loop runs, so this is the region a store has until a position or
        // the time zone replaces it.
        LocationManager store(parts(noSource()));
        QCOMPARE(store.region(), start);
    }

    void aRecordedPositionCentresTheMap() {
        // Simulation mode replays the recording at the pace of its own time stamps. The file is a
        // child of the source and is deleted with it.
        auto source = [](QObject* parent) -> QGeoPositionInfoSource* {
            auto* nmea = new QNmeaPositionInfoSource(QNmeaPositionInfoSource::SimulationMode, parent);
            auto* file =
                new QFile(QString::fromStdString(
                              (test::sourceDirectory() / "tests/data/location/paris-then-berlin.nmea").string()),
                          nmea);
            nmea->setDevice(file);
            return nmea;
        };
        // Capturing starts before the store exists, so output from its constructor is caught too.
        StdoutCapture out;
        LocationManager store(parts(source));
        QSignalSpy changed(&store, &LocationManager::regionChanged);
        // Paris, then Berlin a tenth of a second later: the last position wins.
        (void)QTest::qWaitFor(
            [&] { return near(store.region().latitude, 52.52) && near(store.region().longitude, 13.405); }, 20000);
        // The result of the wait is ignored on purpose: the capture is stopped first, so that a
        // failed check can print what the store wrote.
        out.stop();
        QVERIFY2(near(store.region().latitude, 52.52), out.text().c_str());
        // A real position gets a span of 2500 km both ways, unlike the time-zone fallback with its
        // 889 m of latitude.
        const MapRegion want = MapRegion::fromDistances(52.52, 13.405, 2500000, 2500000);
        QVERIFY(near(store.region().latitudeDelta, want.latitudeDelta));
        QVERIFY(near(store.region().longitudeDelta, want.longitudeDelta));
        QVERIFY(!changed.isEmpty());
        QVERIFY(out.lines().empty()); // no fallback
    }

    void withoutAPositionTheTimeZoneDecides() {
        struct Case {
            const char* name;
            bool refusing; // else: no source at all
            QByteArray zone;
            double latitude, longitude;
        } cases[] = {
            {"no location service, Tokyo", false, "Asia/Tokyo", 35.6894999, 139.6917022},
            {"refused, Tokyo", true, "Asia/Tokyo", 35.6894999, 139.6917022},
            {"refused, a zone not in the table falls back to London", true, "America/Phoenix", 51.5073513, -0.1277583},
            {"no location service, Sydney", false, "Australia/Sydney", -33.8688022, 151.209296},
        };
        for (const auto& c : cases) {
            StdoutCapture out;
            // The lambda is wrapped in std::function by hand because both branches of the
            // conditional need a common type.
            auto source = c.refusing ? std::function<QGeoPositionInfoSource*(QObject*)>(
                                           [](QObject* parent) { return new RefusingSource(parent); })
                                     : noSource();
            LocationManager store(parts(source, c.zone));
            // The fallback region is 889 m high, about 0.008 degrees, and 2500 km wide.
            const MapRegion want = MapRegion::fromDistances(c.latitude, c.longitude, 889, 2500000);
            (void)QTest::qWaitFor([&] { return store.region() == want; }, 10000);
            out.stop();
            QVERIFY2(store.region() == want, c.name);
            QVERIFY2(near(want.latitudeDelta, 889 / 111320.0), c.name);
            const std::vector<std::string> lines = out.lines();
            const std::vector<std::string> expected = {"Failed to get user location -> fallback to timezone",
                                                       "Timezone: " + c.zone.toStdString()};
            // The size is tested first, since begin() + 2 would otherwise run past the end.
            // Further output after the two lines is accepted. The second line names the zone as
            // given, even where London's coordinates are used.
            QVERIFY2(lines.size() >= 2 && std::vector<std::string>(lines.begin(), lines.begin() + 2) == expected,
                     (std::string(c.name) + ": " + out.text()).c_str());
        }
    }

    // A source that stays silent does not hold the map at its start: after the wait the time zone decides, and
    // a position that comes later still centres the map.
    void aSilentSourceFallsBackToTheTimeZoneAfterTheWait() {
        // Set by the factory when the store asks for its source, so the test can make that same
        // source answer later.
        SilentSource* silent = nullptr;
        auto p = parts(
            [&](QObject* parent) {
                silent = new SilentSource(parent);
                return silent;
            },
            "Asia/Tokyo");
        // A short wait keeps the test quick. The number also appears in the expected message
        // below.
        p.positionWait = std::chrono::milliseconds(300);
        StdoutCapture out;
        QElapsedTimer clock;
        clock.start();
        LocationManager store(std::move(p));
        const MapRegion tokyo = MapRegion::fromDistances(35.6894999, 139.6917022, 889, 2500000);
        QVERIFY2(QTest::qWaitFor([&] { return store.region() == tokyo; }, 30000), "no fallback to the time zone");
        const qint64 took = clock.elapsed();
        out.stop();
        // The time is printed for information and not checked; the limit of 30 s above is there
        // for slow machines.
        qInfo("fallback after %lld ms (wait 300 ms, then the region's tenth of a second)", took);
        const std::vector<std::string> lines = out.lines();
        const std::vector<std::string> expected = {"NO LOCATION within 300 ms -> falling back to timezone",
                                                   "Timezone: Asia/Tokyo"};
        QVERIFY2(lines == expected, out.text().c_str());

        QVERIFY(silent);
        // The fallback must not have cut the store off from its source: this late position has to
        // replace Tokyo.
        silent->answer(52.52, 13.405);
        QTRY_VERIFY_WITH_TIMEOUT(near(store.region().latitude, 52.52) && near(store.region().longitude, 13.405), 10000);
    }

    void aComputedRegionWaitsATenthOfASecond() {
        LocationManager store(parts(noSource(), "Asia/Dubai"));
        // Dubai must be in place first, or the fallback's own delayed region could be mistaken for
        // the one sent below.
        QTRY_VERIFY_WITH_TIMEOUT(near(store.region().latitude, 25.2046944), 10000);
        const MapRegion dubai = store.region();
        QElapsedTimer clock;
        clock.start();
        // The signal is emitted from outside to feed in a region without a position source. The
        // clock starts before it, so the measured time covers the whole delay.
        emit store.regionSubject(MapRegion::fromDistances(1, 2, 3000, 3000));
        QCoreApplication::processEvents(); // the region has arrived on the main thread, but not yet taken its place
        QCOMPARE(store.region(), dubai);
        QTRY_VERIFY_WITH_TIMEOUT(store.region() == MapRegion::fromDistances(1, 2, 3000, 3000), 10000);
        // The limit is 95 and not 100 because a coarse Qt timer may fire up to 5 percent early.
        QVERIFY2(clock.elapsed() >= 95, qPrintable(QString::number(clock.elapsed())));
    }

    void geoData() { geoDataTable(); }

    void geoDataUnderADecimalCommaLocale() {
        test::CommaLocale locale;
        if (locale.name().empty()) QSKIP("no locale with a decimal comma is installed and localedef cannot make one");
        // Qt keeps a default locale apart from the C library's, so both are switched. A reader
        // that followed the locale would take "12,5" for a number and stop at the point in
        // "52.52", and the table would fail.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        geoDataTable();
        // A failed check returns from geoDataTable() and not from here, so the default is put back
        // either way.
        QLocale::setDefault(QLocale::c());
    }

    void aReloadFromAnotherThreadPublishesOnTheMainThread() {
        storeLog(nlohmann::json::array({record("198.51.100.7", "52.52", "13.405")}));
        LocationManager store(parts(noSource()));
        // The first load must be finished before the handlers are connected, or its signals would
        // be counted with those of the reload.
        QTRY_COMPARE_WITH_TIMEOUT(store.mapLocationPins().size(), qsizetype(1), 10000);
        const QUuid first = store.mapLocationPins()[0].id;

        std::vector<bool> onMain;
        // A direct connection runs the handler on the thread that emits, which is what is being
        // tested. A queued one would move the call to this object's thread and hide a signal sent
        // from the worker.
        connect(
            &store, &LocationManager::geoLogsChanged, this,
            [&] { onMain.push_back(tw::app::MainQueue::isMainThread()); }, Qt::DirectConnection);
        connect(
            &store, &LocationManager::mapLocationPinsChanged, this,
            [&] { onMain.push_back(tw::app::MainQueue::isMainThread()); }, Qt::DirectConnection);
        storeLog(nlohmann::json::array({record("198.51.100.7", "52.52", "13.405"), record("192.0.2.1", "1", "2")}));
        std::thread worker([&] { store.reloadGeoLogs(); });
        // After the join the worker is gone, so whatever is still to be published has to come from
        // the main thread's event loop.
        worker.join();
        QTRY_COMPARE_WITH_TIMEOUT(store.mapLocationPins().size(), qsizetype(2), 10000);
        // Cleared, then filled, then the pins: each on the main thread.
        QCOMPARE(onMain, (std::vector<bool>{true, true, true}));
        // A reload makes new pins even for the same record.
        QVERIFY(store.mapLocationPins()[0].id != first);
        QCOMPARE(store.mapLocationPins()[0].name, QString("198.51.100.7"));
    }
};

QTEST_GUILESS_MAIN(LocationManagerTest)
#include "LocationManagerTest.moc"
