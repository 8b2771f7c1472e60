// Pure pieces of the monitoring screens: navigation targets, dashboard geometry, event texts and menu, and
// the list diffs that keep the alert panel in place.

#include "Tarnwick/screens/monitoring/DashboardLayout.h"
#include "Tarnwick/screens/monitoring/EventText.h"
#include "Tarnwick/screens/monitoring/ListDiff.h"
#include "Tarnwick/screens/monitoring/Navigation.h"
#include "Tarnwick/screens/monitoring/StatusPresentation.h"

#include <QTest>

#include <unicode/locid.h>
#include <unicode/timezone.h>

using namespace tw::app;
using tw::ThreatType;

// Checks the pure functions behind the monitoring screens by feeding them values and comparing the
// results, with no window or store involved. Most tests come in pairs: a data function fills a
// table of inputs and expected outputs, and the slot of the same name runs once per row. The
// tables sit on the edges where a result changes, so a shifted threshold or a swapped case fails a
// named row. The list diff is also played out on a real list, because a plan with the right number
// of ranges could still produce wrong rows.
class MonitoringTextTest : public QObject {
    Q_OBJECT
private slots:
    void viewSelectionRawValues() {
        const QStringList raws{"dashboard", "exfiltration", "settings", "geofence", "allow", "deny"};
        // The position in the list doubles as the enum value, so reordering the enumerators breaks
        // this test even if the names stay the same.
        for (int i = 0; i < raws.size(); ++i) {
            QCOMPARE(viewSelectionFromRaw(raws[i]), std::optional<ViewSelection>(ViewSelection(i)));
            QCOMPARE(rawValue(ViewSelection(i)), raws[i]);
        }
        // Matching is exact: a capital letter or a trailing space already makes the name unknown.
        for (const char* unknown : {"", "Dashboard", "dashboard ", "map", "allowlist"}) {
            QCOMPARE(viewSelectionFromRaw(QString::fromLatin1(unknown)), std::nullopt);
        }
        Navigation navigation;
        // Where the C++ function returns no value, this wrapper answers -1 for an unknown name.
        QCOMPARE(navigation.fromRaw("overview"), -1);
        const QVariantList items = navigation.sidebarItems();
        QCOMPARE(items.size(), 6);
        QCOMPARE(items[0].toMap()["label"].toString(), QStringLiteral("Dashboard"));
        QCOMPARE(items[5].toMap()["image"].toString(), QStringLiteral("Nav_Deny"));
    }

    void tileHeightByWidth_data() {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        // Each step begins at its lower bound: 1000 gives 180, while 999.5 still gives 160, so the
        // width is not rounded before it is compared.
        for (auto [w, h] : std::initializer_list<std::pair<double, double>>{
                 {600, 160}, {999, 160}, {999.5, 160}, {1000, 180}, {1399, 180}, {1400, 200}, {1799, 200}, {1800, 220}, {2600, 220}}) {
            QTest::addRow("%g", w) << w << h;
        }
    }
    void tileHeightByWidth() {
        QFETCH(double, width);
        QFETCH(double, height);
        QCOMPARE(DashboardLayout::tileHeight(width), height);
    }

    void columnsByWidth_data() {
        QTest::addColumn<double>("width");
        QTest::addColumn<int>("columns");
        // Another column fits for every 365 of extra width: two from 745, three from 1110, four
        // from 1475. Each edge is tested together with the value just below it, and a width of 200
        // still gets one column, not zero.
        for (auto [w, c] : std::initializer_list<std::pair<double, int>>{
                 {200, 1}, {380, 1}, {744, 1}, {745, 2}, {1109, 2}, {1110, 3}, {1474, 3}, {1475, 4}}) {
            QTest::addRow("%g", w) << w << c;
        }
    }
    void columnsByWidth() {
        QFETCH(double, width);
        QFETCH(int, columns);
        QCOMPARE(DashboardLayout::columnCount(width), columns);
        // Splitting the width must not squeeze columns below the minimum. Narrower widths are
        // exempt, because they get one column however little room there is.
        if (width >= 380) QVERIFY(DashboardLayout::columnWidth(width) >= DashboardLayout::kMinimumColumnWidth);
    }

    void statusHeaderByStateAndTraining_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("restrictions"); // -1 none, 0 training off, 1 training on
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("colour");
        // The table's column is a plain int, so the states are stored as numbers and cast back in
        // the test.
        const int P = int(ProtectionStatus::Protected), U = int(ProtectionStatus::Unprotected),
                  I = int(ProtectionStatus::Initializing);
        QTest::newRow("protected") << P << 0 << "lock.shield" << "Protected" << "green";
        QTest::newRow("protected, training") << P << 1 << "exclamationmark.shield" << "Training Mode" << "AccentColor";
        // Missing restrictions count as training off.
        QTest::newRow("protected, no restrictions") << P << -1 << "lock.shield" << "Protected" << "green";
        // Training mode changes the header only while protected; the other two states look the
        // same with or without it.
        QTest::newRow("unprotected, training") << U << 1 << "lock.circle.dotted" << "Unprotected" << "red";
        QTest::newRow("unprotected") << U << -1 << "lock.circle.dotted" << "Unprotected" << "red";
        QTest::newRow("initializing, training") << I << 1 << "arrow.clockwise" << "Initializing" << "AccentColor";
        QTest::newRow("initializing") << I << 0 << "arrow.clockwise" << "Initializing" << "AccentColor";
    }
    void statusHeaderByStateAndTraining() {
        QFETCH(int, state);
        QFETCH(int, restrictions);
        std::optional<tw::Restrictions> r;
        // A value of -1 leaves the optional empty, which keeps "no restrictions" apart from
        // "training off" at 0.
        if (restrictions >= 0) r = tw::Restrictions{.training = restrictions == 1, .allowLock = true};
        const StatusHeader header = statusHeader(ProtectionStatus(state), r);
        QTEST(header.symbol, "symbol");
        QTEST(header.label, "label");
        QTEST(header.colorName, "colour");
    }

    // The switch affects only whether the button is disabled; title and colour follow the state
    // alone. While initializing, the button is disabled whatever the switch says.
    void stopStartButtonByStateAndSwitch_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("disableStopStart");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<bool>("disabled");
        const int P = int(ProtectionStatus::Protected), U = int(ProtectionStatus::Unprotected),
                  I = int(ProtectionStatus::Initializing);
        QTest::newRow("protected") << P << false << "Stop" << "red" << false;
        QTest::newRow("unprotected") << U << false << "Start" << "green" << false;
        QTest::newRow("initializing") << I << false << "Initializing.." << "AccentColor" << true;
        QTest::newRow("protected, switch off") << P << true << "Stop" << "red" << true;
        QTest::newRow("unprotected, switch off") << U << true << "Start" << "green" << true;
        QTest::newRow("initializing, switch off") << I << true << "Initializing.." << "AccentColor" << true;
    }
    void stopStartButtonByStateAndSwitch() {
        QFETCH(int, state);
        QFETCH(bool, disableStopStart);
        const StopStartLook look = stopStartLook(ProtectionStatus(state), disableStopStart);
        QTEST(look.title, "title");
        QTEST(look.colorName, "colour");
        QTEST(look.disabled, "disabled");
    }

    void filterMenuOrderAndTitles() {
        QStringList titles;
        for (ThreatType t : alertFilterTypes()) titles << capitalized(titleOf(t));
        // The menu is in alphabetical order of the displayed titles and has no entry for None.
        QCOMPARE(titles, (QStringList{"Advertising", "Bad Network", "Botnet", "Cryptojacking", "Dark Web", "Deny List",
                                      "Facebook", "Geofence", "Homograph", "Phishing", "Process", "Profiling",
                                      "Suspicious", "Tiktok"}));
        // Letters after the first of each word are lowered, which is why the menu shows Tiktok.
        QCOMPARE(capitalized("TikTok"), QStringLiteral("Tiktok"));
        QCOMPARE(capitalized("bad NETWORK"), QStringLiteral("Bad Network"));
        QCOMPARE(capitalized(""), QString());
    }

    void datesInTheUsersLocale() {
        UErrorCode status = U_ZERO_ERROR;
        // The ICU default locale belongs to the whole process, so it is saved here and put back at
        // the end.
        const icu::Locale previous = icu::Locale::getDefault();
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        // ICU takes ownership of the zone passed in, so it must not be deleted here. A fixed zone
        // keeps the expected hour independent of the machine.
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
        // ICU writes a narrow no-break space before the day period; compare with plain spaces.
        auto plain = [](QString s) { return s.replace(QChar(0x202F), QLatin1Char(' ')); };
        const double t = 1797116742.25; // 2026-12-12 23:05:42.25 UTC
        // The alert shows whole seconds, 42.25 becoming 42; the sheet stops at the minute.
        QCOMPARE(plain(alertDateText(t)), QStringLiteral("12/12/26, 11:05:42 PM"));
        QCOMPARE(plain(sheetDateText(t)), QStringLiteral("12/12/26, 11:05 PM"));
        icu::Locale::setDefault(previous, status);
    }

    // The ranges column counts removed and inserted runs together: a new row on top plus the
    // oldest one dropped makes 2. For a reset it is 0 and is not compared.
    void listDiffs_data() {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<bool>("reset");
        QTest::addColumn<int>("ranges");
        QTest::newRow("new event on top") << QStringList{"b", "c"} << QStringList{"a", "b", "c"} << false << 1;
        QTest::newRow("oldest aged out") << QStringList{"a", "b", "c"} << QStringList{"a", "b"} << false << 1;
        QTest::newRow("new on top, oldest out") << QStringList{"b", "c"} << QStringList{"a", "b"} << false << 2;
        QTest::newRow("same rows") << QStringList{"a", "b"} << QStringList{"a", "b"} << false << 0;
        QTest::newRow("from nothing") << QStringList{} << QStringList{"a", "b"} << false << 1;
        QTest::newRow("to nothing") << QStringList{"a", "b"} << QStringList{} << false << 1;
        // Adding b, d and f takes three separate insertions, exactly the limit the test passes, so
        // the plan is still incremental.
        QTest::newRow("interleaved") << QStringList{"a", "c", "e"} << QStringList{"a", "b", "c", "d", "e", "f"} << false << 3;
        QTest::newRow("duplicate keys") << QStringList{"a", "a"} << QStringList{"a", "b", "a"} << false << 1;
        // Rows that stay but swap places force a reset, although the range limit is not the
        // reason.
        QTest::newRow("reordered") << QStringList{"a", "b"} << QStringList{"b", "a"} << true << 0;
        // Removing a, c, e and g takes four ranges, one over the limit of 3, so a reset is
        // expected.
        QTest::newRow("too many ranges") << QStringList{"a", "b", "c", "d", "e", "f", "g", "h"}
                                         << QStringList{"b", "d", "f", "h"} << true << 0;
    }
    void listDiffs() {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        QFETCH(bool, reset);
        QFETCH(int, ranges);
        const std::vector<QString> oldKeys(before.begin(), before.end()), newKeys(after.begin(), after.end());
        const ListDiffPlan plan = planListDiff(oldKeys, newKeys, 3);
        QCOMPARE(plan.reset, reset);
        if (reset) return;
        QCOMPARE(int(plan.removed.size() + plan.inserted.size()), ranges);

        // Played on a list, the plan gives the new rows, and each step is a valid model change.
        std::vector<QString> rows = oldKeys;
        // The new rows are a separate copy because apply receives them by move; the expected
        // result is still compared with the untouched table column.
        std::vector<QString> next = newKeys;
        QStringList steps;
        // The callbacks check the bounds Qt sets for row changes: a removal must lie within the
        // current rows, while an insertion may start one past the last row, which appends. A
        // failed check returns only from its callback but still fails the test.
        ListDiffApplier<QString>{
            .beginRemove = [&](int f, int l) { QVERIFY(f <= l && l < int(rows.size())); steps << QString("-%1").arg(f); },
            .beginInsert = [&](int f, int l) { QVERIFY(f <= l && f <= int(rows.size())); steps << QString("+%1").arg(f); },
            .endRemove = [] {},
            .endInsert = [] {},
            .beginReset = [] { QFAIL("no reset expected"); },
            .endReset = [] {},
        }.apply(plan, rows, std::move(next));
        QCOMPARE(QStringList(rows.begin(), rows.end()), after);
    }
};

QTEST_GUILESS_MAIN(MonitoringTextTest)
#include "MonitoringTextTest.moc"
