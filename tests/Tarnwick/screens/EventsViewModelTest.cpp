// The events sheet's model over a block list of its own: the chosen category (read at each delivery; None lists
// every event), newest first, one main-loop turn after each change; the search over host names and addresses.

#include "Tarnwick/control/BlockEvent.h"
#include "Tarnwick/screens/monitoring/EventsViewModel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

using namespace tw::app;
using tw::ThreatType;

namespace {

// Runs the events sheet's model against small block lists and checks which rows it shows and in
// what order. Each test fills its own list, builds the view model on it and then polls, because
// list changes reach the rows only through the event loop. Changes to the search text are checked
// at once, with no polling. The helpers here build events from just the fields a test cares about
// and read the visible host names back from top to bottom.
EventItem item(double time, ThreatType type, std::string host, std::string address = "",
               std::optional<std::int64_t> port = std::nullopt, std::string process = "") {
    return EventItem{.id = time, .app = std::move(address), .process = std::move(process), .host = std::move(host),
                     .port = port, .type = type};
}

// Reads the rows in display order, so one comparison covers content and sorting. An event without
// a host contributes an empty string, not a gap.
QStringList hosts(const EventDataModel& model) {
    QStringList out;
    for (int r = 0; r < model.rowCount(); ++r)
        out << model.data(model.index(r), EventDataModel::HostRole).toString();
    return out;
}

} // namespace

class EventsViewModelTest : public QObject {
    Q_OBJECT

    BlockEvent* fill(BlockEvent& list) {
        // The block list holds its rows newest first; the sheet sorts them again by time.
        list.addEvent(item(100, ThreatType::Phishing, "login-verify.example", "198.51.100.7", 443, "firefox-esr"));
        // The times go in as 100, 300, 200, 400, so neither insertion order nor its reverse is the
        // expected 400, 300, 200, 100.
        list.addEvent(item(300, ThreatType::Advertising, "ads.example.com", "203.0.113.50", 80, "curl"));
        list.addEvent(item(200, ThreatType::Phishing, "", "198.51.100.99"));
        list.addEvent(item(400, ThreatType::Phishing, "SECURE-bank.example.net", "", std::nullopt, "ads-helper"));
        return &list;
    }

private slots:
    void aCategoryListsItsEventsNewestFirst() {
        BlockEvent list;
        fill(list);
        list.setBlockType(ThreatType::Phishing);
        EventsViewModel vm(list);
        // Checks the model's consistency on every change it signals and reports a violation as a
        // failure of this test.
        QAbstractItemModelTester tester(vm.rows(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(vm.rows()->rowCount(), 0); // the first rows come one main-loop turn later
        QTRY_COMPARE_WITH_TIMEOUT(vm.rows()->rowCount(), 3, 30000);
        // Times 400, 200 and 100; the event at 300 is Advertising and stays out.
        QCOMPARE(hosts(vm.rowsModel()), (QStringList{"SECURE-bank.example.net", "", "login-verify.example"}));
        QCOMPARE(vm.title(), QStringLiteral("Phishing"));
        const auto& m = vm.rowsModel();
        QCOMPARE(m.data(m.index(2), EventDataModel::PortRole).toString(), QStringLiteral("443"));
        QCOMPARE(m.data(m.index(0), EventDataModel::PortRole).toString(), QString()); // no port: an empty cell
        QCOMPARE(m.data(m.index(0), EventDataModel::AddressRole).toString(), QString());
        QVERIFY(!m.data(m.index(0), EventDataModel::DateRole).toString().isEmpty());
    }

    void noneListsEveryEventWithAnEmptyTitle() {
        BlockEvent list;
        fill(list);
        // No category is set on the list, which stands for None here.
        EventsViewModel vm(list);
        QTRY_COMPARE_WITH_TIMEOUT(vm.rows()->rowCount(), 4, 30000);
        QCOMPARE(vm.title(), QString());
        QCOMPARE(hosts(vm.rowsModel()).first(), QStringLiteral("SECURE-bank.example.net"));
    }

    void theCategoryIsReadAtEachDeliveryAndANewBlockComesOnTop() {
        BlockEvent list;
        fill(list);
        EventsViewModel vm(list);
        list.setBlockType(ThreatType::Advertising); // after the sheet was made, before its first delivery
        QTRY_COMPARE_WITH_TIMEOUT(vm.rows()->rowCount(), 1, 30000);
        // The spies are attached after the first delivery, so they count only what the two events
        // below cause.
        QSignalSpy inserted(vm.rows(), &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(vm.rows(), &QAbstractItemModel::modelReset);
        list.addEvent(item(500, ThreatType::Advertising, "banners.example.net"));
        list.addEvent(item(510, ThreatType::BotNet, "c2.example")); // another type: not listed
        QTRY_COMPARE_WITH_TIMEOUT(vm.rows()->rowCount(), 2, 30000);
        QCOMPARE(hosts(vm.rowsModel()).first(), QStringLiteral("banners.example.net"));
        // One insertion and no reset: the existing row stays in place while the new one goes in
        // above it.
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(reset.count(), 0);
    }

    void searchMatchesHostOrAddressIgnoringCase_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("nothing typed") << "" << QStringList{"SECURE-bank.example.net", "ads.example.com", "", "login-verify.example"};
        QTest::newRow("capitals find lower case") << "ADS.EXAMPLE" << QStringList{"ads.example.com"};
        QTest::newRow("lower case finds capitals") << "secure" << QStringList{"SECURE-bank.example.net"};
        QTest::newRow("part of an address") << "100.99" << QStringList{""};
        QTest::newRow("address of a named host") << "203.0.113" << QStringList{"ads.example.com"};
        QTest::newRow("a process name is not searched") << "firefox" << QStringList{};
        QTest::newRow("a port is not searched") << "443" << QStringList{};
    }
    void searchMatchesHostOrAddressIgnoringCase() {
        QFETCH(QString, text);
        BlockEvent list;
        fill(list);
        EventsViewModel vm(list);
        // The rows must have arrived before the search is set, since the comparison after it does
        // not wait.
        QTRY_COMPARE_WITH_TIMEOUT(vm.eventCount(), 4, 30000);
        vm.setSearchText(text);
        QTEST(hosts(vm.rowsModel()), "found");
        vm.setSearchText(QString()); // cleared: every row again
        QCOMPARE(vm.rows()->rowCount(), 4);
    }

    void aSearchStaysAppliedWhenTheListChanges() {
        BlockEvent list;
        fill(list);
        EventsViewModel vm(list);
        QTRY_COMPARE_WITH_TIMEOUT(vm.eventCount(), 4, 30000);
        // Only ads.example.com contains this text; the hosts ending in example.net and .example do
        // not.
        vm.setSearchText("example.com");
        QCOMPARE(vm.rows()->rowCount(), 1);
        list.addEvent(item(600, ThreatType::Geofence, "tracker.example.com"));
        // Two rows out of five events show that the new delivery was filtered too; an unfiltered
        // one would give five.
        QTRY_COMPARE_WITH_TIMEOUT(vm.rows()->rowCount(), 2, 30000);
        QCOMPARE(hosts(vm.rowsModel()).first(), QStringLiteral("tracker.example.com"));
    }
};

QTEST_GUILESS_MAIN(EventsViewModelTest)
#include "EventsViewModelTest.moc"
