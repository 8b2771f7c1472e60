// The event log service and the models it feeds: ages, caps, ports, calendar days (with daylight-saving days),
// what is stored, and how changes reach the dashboard's rows.

#include "Tarnwick/control/EventLogService.h"
#include "Tarnwick/control/StatsViewModel.h"
#include "shared/SharedDefaults.h"
#include "tests/Tarnwick/control/ControlScene.h"
#include "tests/support/TempDir.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTest>

using namespace tw::app;
using tw::EventLog;
using tw::ThreatType;

namespace {

// Both berlin() and calendarAt() use this zone, so the expected days don't depend on the zone of
// the machine that runs the tests. initTestCase() checks that it is valid, because without its
// time zone data the day boundaries below would mean nothing.
const QTimeZone kBerlin("Europe/Berlin");

/// Seconds since 1970 of a local time in Berlin, "2026-03-29 12:00:00".
double berlin(const char* text) {
    // The parsed value carries the machine's own zone. Just its date and clock time are taken over
    // and read again as Berlin time, which gives the right UTC offset for summer or winter.
    auto local = QDateTime::fromString(QString(text), "yyyy-MM-dd HH:mm:ss");
    return double(QDateTime(local.date(), local.time(), kBerlin).toMSecsSinceEpoch()) / 1000.0;
}

// The clock is frozen: the lambda returns the same instant on each call, so "today" cannot move on
// while a test runs.
AppCalendar calendarAt(double now) {
    return AppCalendar([now] { return now; }, kBerlin);
}

// The port is text here, as events carry it; makeEventItem() turns "80" into the number 80. An id
// of "" is still a set id, just an empty one.
EventLog makeEvent(const char* id, double timestamp, ThreatType type = ThreatType::Advertising) {
    EventLog e;
    e.id = id;
    e.threatType = type;
    e.timestamp = timestamp;
    e.hostname = "host.example";
    e.processName = "curl";
    e.ipAddress = "203.0.113.50";
    e.port = "80";
    return e;
}

// Events lie one second apart and the last one has the time `newest`. With count 3 and newest 100,
// P0 is at 98, P1 at 99 and P2 at 100. Equal arguments give equal events, which the duplicate test
// relies on.
std::vector<EventLog> pushedLog(std::size_t count, double newest) {
    std::vector<EventLog> log; // oldest first, as the extension stores it
    for (std::size_t i = 0; i < count; ++i) {
        const double ts = newest - double(count - 1 - i);
        log.push_back(makeEvent(("P" + std::to_string(i)).c_str(), ts));
    }
    return log;
}

} // namespace

// Each test builds a BlockStats and a BlockEvent, puts a service over them, and feeds it through
// the stored suite, a pushed log or single events. It then checks the service's own list, the two
// models and the stored text, which must agree on what was kept.
class EventsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<tw::test::TempDir> dir;
    // Services built within one test share this suite, so a test can store a log first and then
    // see what a new service makes of it.
    std::shared_ptr<tw::platform::DefaultsSuite> suite;

    // Building the service already loads "events_log", so the suite must be filled before this
    // call. The tests declare stats and events ahead of the service, so both outlive it.
    std::unique_ptr<EventLogService> service(BlockStats& stats, BlockEvent& events, double now) {
        return std::make_unique<EventLogService>(suite, stats, events, calendarAt(now));
    }
    std::string stored() { return suite->string("events_log").value_or("(absent)"); }

private slots:
    void initTestCase() {
        tw::setMainBundleIdentifier("com.tarnwick.macos.agent");
        QVERIFY(kBerlin.isValid());
    }
    // Qt Test runs this before each test function and each data row, so no stored log carries over
    // from one to the next.
    void init() {
        dir = std::make_unique<tw::test::TempDir>("tw-events");
        suite = tw::platform::DefaultsSuite::openFile(dir->path() / "suite.json");
    }

    void calendarDays_data() {
        QTest::addColumn<QString>("now");
        QTest::addColumn<QString>("at");
        QTest::addColumn<int>("bucket"); // 1 today, -1 yesterday, 0 nowhere
        QTest::newRow("yesterday 23:59") << "2026-06-10 09:00:00"
                                         << "2026-06-09 23:59:00" << -1;
        QTest::newRow("today 00:00") << "2026-06-10 09:00:00"
                                     << "2026-06-10 00:00:00" << 1;
        QTest::newRow("two days ago") << "2026-06-10 09:00:00"
                                      << "2026-06-08 23:59:59" << 0;
        QTest::newRow("tomorrow") << "2026-06-10 09:00:00"
                                  << "2026-06-11 00:00:01" << 0;
        // 29 March 2026 has 23 hours in Berlin, 25 October 26.
        QTest::newRow("short day: yesterday evening") << "2026-03-29 12:00:00"
                                                      << "2026-03-28 23:59:30" << -1;
        // Noon on the short day is 11 hours after midnight. Counting back 12 hours would land at
        // 23:00 on the 28th and wrongly take the evening before for today.
        QTest::newRow("short day: just after midnight") << "2026-03-29 12:00:00"
                                                        << "2026-03-29 00:00:30" << 1;
        // Clocks go from 02:00 straight to 03:00, so this is the first moment after the gap.
        QTest::newRow("short day: after the gap") << "2026-03-29 23:59:00"
                                                  << "2026-03-29 03:00:00" << 1;
        // The event is 25 hours 29 minutes 30 seconds old and still belongs to yesterday. Taking
        // yesterday as the 24 hours before midnight would start it at 01:00 summer time and miss
        // this event.
        QTest::newRow("long day: its first minute, next day") << "2026-10-26 00:30:00"
                                                              << "2026-10-25 00:00:30" << -1;
        // 24 hours 58 minutes 30 seconds lie between the two times, yet both are on the same date,
        // so age alone cannot decide the day.
        QTest::newRow("long day: its last minute") << "2026-10-25 23:59:00"
                                                   << "2026-10-25 00:00:30" << 1;
        QTest::newRow("long day: 24 h earlier is still today") << "2026-10-25 23:30:00"
                                                               << "2026-10-25 00:30:00" << 1;
        QTest::newRow("long day: two days before") << "2026-10-25 23:30:00"
                                                   << "2026-10-23 23:59:59" << 0;
    }
    void calendarDays() {
        QFETCH(QString, now);
        QFETCH(QString, at);
        QFETCH(int, bucket);
        BlockStats stats(calendarAt(berlin(now.toUtf8().constData())));
        stats.recordBlock(ThreatType::Phishing, std::nullopt, berlin(at.toUtf8().constData()));
        const tw::app::BlockStatsKey key{ThreatType::Phishing, std::nullopt};
        // Both tables are checked in each row, so an event counted twice or on the wrong side
        // fails; bucket 0 must leave both at zero.
        QCOMPARE(stats.statsToday().value(key), bucket == 1 ? 1 : 0);
        QCOMPARE(stats.statsYesterday().value(key), bucket == -1 ? 1 : 0);
    }

    void ports_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("present");
        QTest::addColumn<qlonglong>("port");
        QTest::newRow("443") << "443" << true << 443LL;
        QTest::newRow("+443") << "+443" << true << 443LL;
        QTest::newRow("-1") << "-1" << true << -1LL;
        // Spaces are not trimmed: the whole text has to be a number, with one optional sign.
        QTest::newRow("leading space") << " 443" << false << 0LL;
        QTest::newRow("trailing space") << "443 " << false << 0LL;
        QTest::newRow("abc") << "abc" << false << 0LL;
        QTest::newRow("empty") << "" << false << 0LL;
        QTest::newRow("sign only") << "+" << false << 0LL;
        QTest::newRow("two signs") << "+-1" << false << 0LL;
        // Reading digits up to the first other character would give 0 here; leftover text makes
        // the port absent instead.
        QTest::newRow("hex") << "0x1F" << false << 0LL;
        QTest::newRow("largest") << "9223372036854775807" << true << 9223372036854775807LL;
        // One past the 64-bit limit gives no port, neither a clamped nor a wrapped number.
        QTest::newRow("past the largest") << "9223372036854775808" << false << 0LL;
        // Written as a subtraction because 9223372036854775808 without its sign does not fit a
        // long long literal.
        QTest::newRow("smallest") << "-9223372036854775808" << true << (-9223372036854775807LL - 1);
    }
    void ports() {
        QFETCH(QString, text);
        QFETCH(bool, present);
        QFETCH(qlonglong, port);
        auto parsed = parsePort(text.toStdString());
        QCOMPARE(parsed.has_value(), present);
        // Rows without a port carry 0 as a filler, so the number is compared when one is expected.
        // Note that -1 counts as present: parsing does not limit the value to real port numbers.
        if (present) QCOMPARE(qlonglong(*parsed), port);
        QVERIFY(!parsePort(std::nullopt));
    }

    void rowsFromEvents() {
        EventLog bare;
        bare.id = "B";
        bare.timestamp = 5;
        bare.threatType = ThreatType::Suspect;
        // Missing texts become empty strings while a missing port stays absent. The first field is
        // the timestamp, which serves as the row's id in the tests below.
        QCOMPARE(makeEventItem(bare), (EventItem{5, "", "", "", std::nullopt, ThreatType::Suspect}));
        QCOMPARE(makeEventItem(makeEvent("E", 7)),
                 (EventItem{7, "203.0.113.50", "curl", "host.example", 80, ThreatType::Advertising}));
    }

    void loadingDropsEventsOlderThan48Hours() {
        const double now = berlin("2026-06-10 09:00:00");
        // The limit itself is kept: "edge" is exactly 48 hours old and stays, "old" is a
        // millisecond older and goes.
        const double cutoff = now - 48 * 3600;
        suite->set("events_log",
                   tw::encodeList(std::vector<EventLog>{makeEvent("old", cutoff - 0.001), makeEvent("edge", cutoff),
                                                        makeEvent("new", now - 1)}));
        BlockStats stats(calendarAt(now));
        BlockEvent events;
        auto log = service(stats, events, now);
        QCOMPARE(log->events().size(), size_t(2));
        QCOMPARE(QString::fromStdString(log->events()[0].id), QString("edge"));
        // Dropping old events at load also rewrites the stored log, not just the list in memory.
        log->flush();
        QCOMPARE(tw::decodeList<EventLog>(stored())->size(), size_t(2));
        // The block list holds them newest first.
        QCOMPARE(events.events().front().id, now - 1);

        // All too old: nothing loads and "[]" is stored.
        suite->set("events_log", tw::encodeList(std::vector<EventLog>{makeEvent("old", cutoff - 10)}));
        BlockEvent events2;
        auto empty = service(stats, events2, now);
        QVERIFY(empty->events().empty());
        empty->flush();
        QCOMPARE(stored(), std::string("[]"));
    }

    void unreadableOrMissingLogsBecomeEmpty() {
        const double now = berlin("2026-06-10 09:00:00");
        BlockStats stats(calendarAt(now));
        BlockEvent events;
        tw::test::AppLines lines;
        {
            auto log = service(stats, events, now); // nothing stored
            log->flush();
            QCOMPARE(stored(), std::string("[]"));
        }
        suite->set("events_log", "{not json");
        auto log = service(stats, events, now);
        QVERIFY(log->events().empty());
        // The count is one, so the missing log above was taken as empty without an error line;
        // text that cannot be decoded is what gets reported.
        QCOMPARE(lines.startingWith("Error decoding events JSON Local: ").size(), size_t(1));
        // An empty text pushed by the extension: stored, unreadable, replaced by "[]".
        log->reloadFromDefaults("");
        QCOMPARE(lines.startingWith("Error decoding events JSON Local: ").size(), size_t(2));
        log->flush();
        QCOMPARE(stored(), std::string("[]"));
    }

    void aFullLogDropsItsOldestEvent() {
        const double now = berlin("2026-06-10 09:00:00");
        BlockStats stats(calendarAt(now));
        BlockEvent events;
        auto log = service(stats, events, now);
        // A pushed log, oldest first; a live event goes in front of it.
        log->reloadFromDefaults(tw::encodeList(pushedLog(1000, now - 10)));
        QCOMPARE(log->events().size(), size_t(1000));
        // Attached after the push, so the one removal counted is the one the live event causes.
        QSignalSpy removed(log.get(), &EventLogService::eventRemoved);
        log->addEvent(makeEvent("live", now));
        QCOMPARE(log->events().size(), size_t(1000));
        QCOMPARE(QString::fromStdString(log->events().front().id), QString("live"));
        QCOMPARE(removed.size(), 1);
        // The list was live, P0, P1 up to P999. The event to drop is found by its time, at the
        // second place; cutting the end of the list would have lost P999, the newest pushed one.
        QCOMPARE(QString::fromStdString(removed[0][0].value<EventLog>().id), QString("P0")); // the oldest
        QCOMPARE(QString::fromStdString(log->events().back().id), QString("P999"));          // the newest pushed stays
        QCOMPARE(events.events().size(), BlockEvent::maxEvents);
        log->flush();
        auto back = tw::decodeList<EventLog>(stored());
        QCOMPARE(back->size(), size_t(1000));
        // The stored order is now mixed: the live event first, then the pushed ones from oldest to
        // newest. Code that reads the log cannot take its order for time order.
        QCOMPARE(QString::fromStdString(back->front().id), QString("live"));
    }

    void anEventReportedAfterTheLogThatHoldsItIsListedOnce() {
        const double now = berlin("2026-06-10 09:00:00");
        BlockStats stats(calendarAt(now));
        BlockEvent events;
        auto log = service(stats, events, now);
        // The extension recorded P2 just as the app connected: it is in the pushed log and reported on its own.
        log->reloadFromDefaults(tw::encodeList(pushedLog(3, now - 10)));
        QSignalSpy added(log.get(), &EventLogService::eventAdded);
        // Building the same log again gives an event with P2's id and time, as a second report
        // would.
        log->addEvent(pushedLog(3, now - 10).back());
        QCOMPARE(log->events().size(), size_t(3));
        // A known id stops the event before the signal and before the block list, so nothing
        // downstream sees it twice.
        QCOMPARE(added.size(), 0);
        QCOMPARE(events.events().size(), size_t(3));
        // Reported twice while live: once. An event without an id is never taken for another.
        log->addEvent(makeEvent("live", now));
        log->addEvent(makeEvent("live", now));
        log->addEvent(makeEvent("", now));
        log->addEvent(makeEvent("", now));
        // Three pushed, one "live" and two without an id make six.
        QCOMPARE(log->events().size(), size_t(6));
        QCOMPARE(events.events().size(), size_t(6));
        // Once it left the list, the id is free again.
        log->resetEvents();
        log->addEvent(makeEvent("live", now));
        QCOMPARE(log->events().size(), size_t(1));
    }

    void aLongLogKeepsItsNewestThousandByTime() {
        const double now = berlin("2026-06-10 09:00:00");
        // 1,500 events, not in time order: every third one is older than the rest; ten share the boundary's time.
        std::vector<EventLog> pushed;
        // The 500 multiples of three lie an hour or more back; the other 1,000 fall between 66 and
        // 60 seconds ago. All are well within 48 hours, so the cap alone does the cutting here.
        for (int i = 0; i < 1500; ++i) {
            const double ts = i % 3 == 0 ? now - 3600 - i : now - 60 - (i % 7);
            pushed.push_back(makeEvent(("P" + std::to_string(i)).c_str(), ts));
        }
        std::vector<double> times;
        for (const auto& e : pushed)
            times.push_back(e.timestamp);
        // Sorted newest first, index 999 is the thousandth newest time: now - 66 with these
        // numbers.
        std::sort(times.begin(), times.end(), std::greater<>());
        const double boundary = times[999];
        std::vector<std::string> expected; // the newest 1,000 in stored order; of equal times the later ones
        // Counts how many of the thousand places fall to events with exactly the boundary's time.
        int atBoundary = int(std::count(times.begin(), times.begin() + 1000, boundary));
        std::vector<std::string> tied;
        // Walking from the back gives those places to the later stored events first. The count
        // goes down just for events at the boundary, since the time is compared before it.
        for (auto it = pushed.rbegin(); it != pushed.rend(); ++it)
            if (it->timestamp == boundary && atBoundary-- > 0) tied.push_back(it->id);
        // A second walk from the front puts the kept ids back into stored order.
        for (const auto& e : pushed)
            if (e.timestamp > boundary || std::find(tied.begin(), tied.end(), e.id) != tied.end())
                expected.push_back(e.id);
        QCOMPARE(expected.size(), size_t(1000));
        auto ids = [](const std::vector<EventLog>& events) {
            std::vector<std::string> out;
            for (const auto& e : events)
                out.push_back(e.id);
            return out;
        };

        BlockStats stats(calendarAt(now));
        BlockEvent events;
        // Pushed by the extension.
        auto log = service(stats, events, now);
        log->reloadFromDefaults(tw::encodeList(pushed));
        QCOMPARE(ids(log->events()), expected);
        QCOMPARE(events.events().size(), size_t(1000));
        log->flush();
        QCOMPARE(ids(*tw::decodeList<EventLog>(stored())), expected);

        // Stored that long (an older version of the app kept it): cut at load.
        suite->set("events_log", tw::encodeList(pushed));
        BlockStats stats2(calendarAt(now));
        BlockEvent events2;
        // Loading goes another way than a push but must keep the same events in the same order.
        auto loaded = service(stats2, events2, now);
        QCOMPARE(ids(loaded->events()), expected);
        loaded->flush();
        QCOMPARE(ids(*tw::decodeList<EventLog>(stored())), expected);
    }

    void aFullBlockListDropsItsOldestRow() {
        BlockEvent events;
        // Rows put in front in ascending time order: the newest ends up last.
        for (int i = 0; i < 1000; ++i)
            events.addEvent(EventItem{double(1000 + i), "a", "p", "h", 80, ThreatType::Advertising});
        QCOMPARE(events.events().front().id, 1999.0);
        // This row is older than all the others and still stays: room is made by dropping the
        // oldest row that was there before it.
        events.addEvent(EventItem{500.0, "a", "p", "h", 80, ThreatType::Advertising});
        QCOMPARE(events.events().size(), size_t(1000));
        QCOMPARE(events.events().front().id, 500.0);
        // 1000 (the oldest before) is gone, 1999 stays.
        QVERIFY(std::none_of(events.events().begin(), events.events().end(), [](auto& e) { return e.id == 1000.0; }));

        // A batch keeps the same rows as one row after another would.
        BlockEvent one, batch;
        std::vector<EventItem> items;
        // 7919 shares no factor with 1500, so each id from 0 to 1499 comes up once, in scattered
        // order: 0, 419, 838, 1257, 176 and so on. No two rows tie.
        for (int i = 0; i < 1500; ++i)
            items.push_back(EventItem{double((i * 7919) % 1500), "a", "p", "h", std::nullopt, ThreatType::None});
        for (const auto& item : items)
            one.addEvent(item);
        batch.addEvents(items);
        QCOMPARE(batch.events(), one.events());
    }

    void aReloadPublishesTheResetAndTheRebuiltTablesOnly() {
        const double now = berlin("2026-06-10 09:00:00");
        BlockStats stats(calendarAt(now));
        BlockEvent events;
        auto log = service(stats, events, now);
        QSignalSpy today(&stats, &BlockStats::statsTodayChanged);
        QSignalSpy list(&events, &BlockEvent::eventsChanged);
        log->reloadFromDefaults(tw::encodeList(pushedLog(1000, now)));
        // Two signals for a thousand events: a reload must not publish once per event, or the
        // dashboard would be redrawn for each.
        QCOMPARE(today.size(), 2); // emptied, then rebuilt
        QVERIFY(today[0][0].value<BlockStatsTable>().isEmpty());
        // The oldest event is 999 seconds before 09:00, so all thousand belong to today.
        QCOMPARE(today[1][0].value<BlockStatsTable>().value({ThreatType::Advertising, std::nullopt}), 1000);
        QCOMPARE(list.size(), 2);
        QCOMPARE(events.events().size(), size_t(1000));
        QCOMPARE(events.events().front().id, now); // the block list reverses the stored order: newest first
        QCOMPARE(events.events().back().id, now - 999);
    }

    void theDashboardFollowsInOrder() {
        const double now = berlin("2026-06-10 09:00:00");
        BlockStats stats(calendarAt(now));
        BlockEvent events;
        stats.recordBlock(ThreatType::Profiling, std::nullopt, now); // there before the model
        StatsViewModel model(stats, events);
        QCOMPARE(model.rows().size(), size_t(13));
        QCOMPARE(model.rows()[3].blockType, ThreatType::Phishing);
        QCOMPARE(QString::fromStdString(model.rows()[3].name), QString("Phishing"));
        QCOMPARE(QString::fromStdString(model.rows()[3].icon), QString("Set_Phish"));
        // The model takes up the earlier count in a later turn of the event loop, so the test
        // waits. This also gets that first update out of the way before the spy is attached.
        QTRY_COMPARE_WITH_TIMEOUT(model.rows()[1].stats, 1, 30000);

        // Several changes before the next turn arrive in order: the emptied table zeroes, the next one counts.
        QSignalSpy changed(model.rowsModel(), &QAbstractItemModel::dataChanged);
        stats.recordBlock(ThreatType::Phishing, std::nullopt, now);
        stats.recordBlock(ThreatType::DenyList, std::nullopt, now);
        // Clears the Phishing count just made and the Profiling count from the start; the
        // Advertising block after it must survive.
        stats.setStatsToday({});
        stats.recordBlock(ThreatType::Advertising, std::nullopt, now);
        // A day earlier is 09:00 on 9 June, so this one shows up in `last` and not in `stats`.
        stats.recordBlock(ThreatType::Advertising, std::nullopt, now - 86400);
        QTRY_COMPARE_WITH_TIMEOUT(model.rows()[0].stats, 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(model.rows()[0].last, 1, 30000);
        // No waiting is needed here: the emptied table was published before the Advertising count
        // that has already arrived. Changes applied out of order would leave a 1 in one of these
        // rows.
        QCOMPARE(model.rows()[1].stats, 0);
        QCOMPARE(model.rows()[3].stats, 0);
        // Only the rows named changed; DenyList has none.
        for (const auto& args : changed) {
            // Rows 0, 1 and 3 are Advertising, Profiling and Phishing. A reset of the whole model,
            // or updates to untouched rows, would be wasted work for the view.
            const int row = args[0].value<QModelIndex>().row();
            QVERIFY2(row == 0 || row == 1 || row == 3, qPrintable(QString("row %1 changed").arg(row)));
        }
    }
};

// The model's updates need a running event loop but no display, so a core application is enough.
QTEST_GUILESS_MAIN(EventsTest)
#include "EventsTest.moc"
