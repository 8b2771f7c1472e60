// The policy screens' models over the real stores on a temporary suite: the feature rows by English title, the
// allow and deny blocks and the blocked countries selecting by identity, and the country picker over ICU. Each
// change that stores is followed by exactly one push of the suite.

#include "Tarnwick/common/SharedDefaultsSync.h"
#include "Tarnwick/screens/policy/AllowDenyBlock.h"
#include "Tarnwick/screens/policy/AppTranslator.h"
#include "Tarnwick/screens/policy/CountryPicker.h"
#include "Tarnwick/screens/policy/GeofenceViewModel.h"
#include "Tarnwick/screens/policy/SettingsRows.h"
#include "tests/Tarnwick/stores/StoreFixture.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QTest>
#include <QTranslator>

using namespace tw;
using namespace tw::app;

namespace {

// Reads the titles through data(), the path a view takes, so the result has the rows' shown order
// and tests can compare names and sorting at once.
QStringList titles(const QAbstractItemModel& rows) {
    QStringList out;
    for (int i = 0; i < rows.rowCount(); ++i) out << rows.index(i, 0).data(SettingRowsModel::TitleRole).toString();
    return out;
}

// Goes through the row structs, not the roles. The " (locked)" suffix lets a single list
// comparison check name, order and lock together.
QStringList countries(const GeofenceRowsModel& rows) {
    QStringList out;
    for (const auto& r : rows.rows()) out << r.country + (r.isLocked ? " (locked)" : "");
    return out;
}

QStringList values(const WebDataModel& rows) {
    QStringList out;
    for (const auto& r : rows.rows()) out << r.value;
    return out;
}

/// Gives two features the same title, to show that equal titles keep the store's order.
class SameTitles : public QTranslator {
public:
    // Returning a null string for the other keys makes Qt go on to the translators installed
    // earlier, and in the end to the key itself. So two features collide on "Same" and the rest
    // keep distinct titles.
    QString translate(const char*, const char* source, const char* = nullptr, int = -1) const override {
        const QString key = QString::fromUtf8(source);
        if (key == "title_botnet_setting" || key == "title_advert_setting") return QStringLiteral("Same");
        return {};
    }
    // A QTranslator with no file loaded reports itself empty. Answering false makes
    // installTranslator() take this one as a real translator and announce the language change.
    bool isEmpty() const override { return false; }
};

/// The list stores of one suite, the screen's model over them, and the two blocks of a screen.
struct ListScreen {
    // Both blocks share the one model and differ in their domains flag: `processes` has it
    // switched off, `domains` keeps the default.
    ListScreen(const test::SuiteFixture& f, AllowDenyType type)
        : deny(f.suite), allow(f.suite, deny), restrictions(f.suite), model(allow, deny, restrictions) {
        domains.setViewModel(&model);
        domains.setType(type);
        processes.setViewModel(&model);
        processes.setType(type);
        processes.setDomains(false);
    }
    // The order of these members matters. `allow` is built from `deny`, and the model from all
    // three stores, so they must be declared first. Destruction runs the other way, so the blocks
    // go before the model they point to, and the model before its stores.
    DenyRules deny;
    AllowRules allow;
    RestrictionSettings restrictions;
    WebViewModel model;
    AllowDenyBlock domains;
    AllowDenyBlock processes;
};

} // namespace

// The tests of the stores build them as locals over the suite that init() made, act through a view
// model, a block or the picker, then read back the rows, the store and the push counter. Those
// locals are gone before cleanup() drops the suite. A slot ending in _data fills a table, and the
// slot of the same name runs once per row, with init() and cleanup() around every run.
class PolicyViewModelsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::SuiteFixture> m_f;
    // Raised by the updater that initTestCase() installs and zeroed by init(), so a test sees the
    // pushes of its own run.
    int m_pushes = 0;

    // Polls with the event loop running, for at most 30 seconds, until the store has published a
    // rule for every feature and the model shows its 13 rows. Both counts are needed, as the store
    // can be complete before the rows have followed. On a timeout it returns false without
    // settling, so callers must check the result.
    bool mirrored(const AppSettings& store, const SettingsRows& rows) {
        return QTest::qWaitFor([&] {
            return store.appSettingRuleState().size() == kAppSettingCount && rows.rowCount() == 13;
        }, 30000) && test::SuiteFixture::settle();
    }

private slots:
    void initTestCase() {
        setMainBundleIdentifier("com.tarnwick.macos.agent");
        // The callback captures this and stays installed for the whole run, which works because
        // main() keeps the test object alive until qExec() returns.
        installSharedDefaultsUpdater([this] { ++m_pushes; });
    }
    void init() {
        m_f = std::make_unique<test::SuiteFixture>();
        // Zeroed after the fixture is built, so anything sent while building it would not count
        // towards the test.
        m_pushes = 0;
    }
    // Runs after a failed test too, so the next one does not start on this suite.
    void cleanup() { m_f.reset(); }

    // ---- Feature settings ----

    void settingsRowsAreTheShownFeaturesByEnglishTitle() {
        // Has to come before the titles are read: without the table a title would show as its key,
        // such as title_botnet_setting, and sort by it.
        QVERIFY(installAppTranslator());
        AppSettings store(m_f->suite, {QStringLiteral("1.4"), QStringLiteral("318")});
        SettingsViewModel vm(store);
        SettingsRows rows;
        // Attached while the model is still empty, so the tester also follows the first fill. In
        // QtTest mode a broken model signal or index fails the test instead of just logging.
        QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::QtTest);
        rows.setViewModel(&vm);
        QVERIFY2(mirrored(store, rows), "the rows did not mirror the store's features");
        QCOMPARE(titles(rows), (QStringList{"Advertising", "Botnets", "Cryptomining", "Dark Web", "Facebook",
                                            "Geofence", "Homograph Attacks", "Phishing & Malware", "Profiling",
                                            "Ransomware", "Suspicious Domains", "Tarnwick Threat Intelligence",
                                            "TikTok"}));
        for (int i = 0; i < rows.rowCount(); ++i) {
            const QString desc = rows.index(i, 0).data(SettingRowsModel::DescriptionRole).toString();
            // A missing text would show as its key, which starts with info_. The length check
            // catches an empty or stub text that the prefix check lets through.
            QVERIFY2(!desc.startsWith("info_") && desc.size() > 20, qPrintable(desc));
        }
        // Every key of the feature table has its English text.
        for (AppSetting s : allAppSettings()) {
            // Goes over the whole feature table, not the rows, so a feature that has no row on the
            // screen is checked as well.
            const auto d = settingDescriptor(s);
            QVERIFY2(!d.title.startsWith("title_") && !d.summary.startsWith("summary_"), qPrintable(d.title));
        }
        // A key the table does not hold shows as itself.
        QCOMPARE(QCoreApplication::translate("Localizable", "Core Protection"), QStringLiteral("Core Protection"));
    }

    void titleOrder_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("less");
        // The order is by code point: Z is U+005A and a is U+0061, so every capital from A to Z
        // sorts before the small letters.
        QTest::newRow("capitals first") << "Zebra" << "apple" << true;
        // Å is U+00C5, above Z at U+005A, so Åland Islands comes after Zimbabwe. A locale's
        // collation would usually put it near A.
        QTest::newRow("not the locale's order") << "Åland Islands" << "Zimbabwe" << false;
        QTest::newRow("Z before Å") << "Zimbabwe" << "Åland Islands" << true;
        // With the next row this checks equality: neither side is less than the other. Compared
        // raw, the decomposed form starts with A (U+0041) and would sort before U+00C5, so both
        // sides must be brought to one form first.
        QTest::newRow("composed equals decomposed") << "\u00C5" << "A\u030A" << false;
        QTest::newRow("decomposed equals composed") << "A\u030A" << "\u00C5" << false;
        // In UTF-16 U+1D49C is the pair D835 DC9C, and D835 is below FFEE, so a plain comparison
        // of code units would answer true. By code point 1D49C is the larger, hence false.
        QTest::newRow("beyond the BMP after U+FFEE") << "\U0001D49C" << "\uFFEE" << false;
        QTest::newRow("prefix first") << "Tik" << "TikTok" << true;
    }
    // Feature titles and country names have a comparison function each. Running both on the same
    // pairs keeps the two orders from drifting apart.
    void titleOrder() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, less);
        QCOMPARE(SettingsRows::titleLess(a, b), less);
        QCOMPARE(countryNameLess(a, b), less);
    }

    void equalTitlesKeepTheStoresOrder() {
        SameTitles same;
        // Installed before the store and the rows exist, so the titles are already equal when the
        // rows are first sorted.
        QCoreApplication::installTranslator(&same);
        AppSettings store(m_f->suite, {QStringLiteral("1.4"), QStringLiteral("318")});
        SettingsViewModel vm(store);
        SettingsRows rows;
        rows.setViewModel(&vm);
        // The result is kept and checked further down, because a failing QVERIFY would return here
        // with the translator still installed.
        const bool ok = mirrored(store, rows);
        // Read while the translator is installed, since the loop below finds the two features by
        // the title "Same".
        const QStringList shown = titles(rows);
        QList<int> sameFeatures;
        for (int i = 0; i < rows.rowCount(); ++i)
            if (shown[i] == "Same") sameFeatures << rows.index(i, 0).data(SettingRowsModel::AppSettingRole).toInt();
        QCoreApplication::removeTranslator(&same);
        QVERIFY(ok);
        // With equal titles the sort has nothing to go by, so it must be stable: advertising stays
        // ahead of botnet as in the store.
        QCOMPARE(sameFeatures, (QList<int>{int(AppSetting::advertising), int(AppSetting::botnet)}));
    }

    // The full table of source and value. Of the four cases just one disables the switch; a
    // managed feature that is off leaves it usable.
    void switchDisabledOnlyWhenManagedAndOn_data() {
        QTest::addColumn<int>("source");
        QTest::addColumn<bool>("value");
        QTest::addColumn<bool>("disabled");
        QTest::newRow("managed, on") << int(RuleSource::managedSetting) << true << true;
        QTest::newRow("managed, off") << int(RuleSource::managedSetting) << false << false;
        QTest::newRow("local, on") << int(RuleSource::localSetting) << true << false;
        QTest::newRow("local, off") << int(RuleSource::localSetting) << false << false;
    }
    void switchDisabledOnlyWhenManagedAndOn() {
        QFETCH(int, source);
        QFETCH(bool, value);
        QFETCH(bool, disabled);
        AppSettings store(m_f->suite, {QStringLiteral("1.4"), QStringLiteral("318")});
        // Settled before and after the stored change, so the view model starts from a store at
        // rest and not from one with a change still under way.
        QVERIFY(test::SuiteFixture::settle());
        store.storeSetting(AppSetting::crypto, value, RuleSource(source));
        QVERIFY(test::SuiteFixture::settle());
        SettingsViewModel vm(store);
        SettingsRows rows;
        rows.setViewModel(&vm);
        QVERIFY(mirrored(store, rows));
        for (int i = 0; i < rows.rowCount(); ++i) {
            const QModelIndex at = rows.index(i, 0);
            const bool crypto = at.data(SettingRowsModel::AppSettingRole).toInt() == int(AppSetting::crypto);
            // Checks every row, not just crypto: even in the "managed, on" case the other rows
            // must keep a usable switch.
            QCOMPARE(at.data(SettingRowsModel::SwitchDisabledRole).toBool(), crypto && disabled);
            if (crypto) QCOMPARE(at.data(SettingRowsModel::ValueRole).toBool(), value);
        }
    }

    void aSwitchOfASortedRowStoresItsOwnFeatureAndPushesOnce() {
        AppSettings store(m_f->suite, {QStringLiteral("1.4"), QStringLiteral("318")});
        SettingsViewModel vm(store);
        SettingsRows rows;
        rows.setViewModel(&vm);
        QVERIFY(mirrored(store, rows));
        // The row is looked up by feature, as its position depends on the sorted titles. Staying
        // at -1 means no such row, and the check below stops the test before setSwitch() gets a
        // bad index.
        int tiktok = -1;
        for (int i = 0; i < rows.rowCount(); ++i)
            if (rows.index(i, 0).data(SettingRowsModel::AppSettingRole).toInt() == int(AppSetting::tiktok)) tiktok = i;
        QVERIFY(tiktok >= 0);
        rows.setSwitch(tiktok, false);
        // Compared at once, with no waiting: the push must have happened by the time setSwitch()
        // returns. The row's value may follow later, which is why it is polled for below.
        QCOMPARE(m_pushes, 1);
        QVERIFY(test::SuiteFixture::settle());
        QTRY_VERIFY_WITH_TIMEOUT(!rows.index(tiktok, 0).data(SettingRowsModel::ValueRole).toBool(), 30000);
        // Had the sorted row number been used as a position in the store, some other feature would
        // have been switched off. So the rest must still hold their defaults, and TikTok's rule
        // must now be a local one.
        for (const auto& rule : store.appSettingRuleState()) {
            if (rule.appSetting == AppSetting::tiktok) QCOMPARE(rule.source, RuleSource::localSetting);
            else QVERIFY2(rule.value == descriptor(rule.appSetting).defaultValue, descriptor(rule.appSetting).key.data());
        }
    }

    // ---- Allow and deny blocks ----

    void blockTitles_data() {
        // The type travels as an int and is cast back in the test: 0 gives the allow texts and 1
        // the deny texts.
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("domains");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QString>("column");
        QTest::newRow("allow domains") << 0 << true << "Allowed Domains" << "Domains that are always allowed." << "Hostname";
        QTest::newRow("allow processes") << 0 << false << "Allowed Processes" << "Processes that are always allowed." << "Process";
        QTest::newRow("deny domains") << 1 << true << "Blocked Domains" << "Domains that are always blocked." << "Hostname";
        QTest::newRow("deny processes") << 1 << false << "Blocked Processes" << "Processes that are always blocked." << "Process";
    }
    void blockTitles() {
        QFETCH(int, type);
        QFETCH(bool, domains);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QFETCH(QString, column);
        // No view model is set, so the three texts must come from the type and the domains flag
        // alone.
        AllowDenyBlock block;
        block.setType(AllowDenyType(type));
        block.setDomains(domains);
        QCOMPARE(block.title(), title);
        QCOMPARE(block.subtitle(), subtitle);
        QCOMPARE(block.columnTitle(), column);
    }

    void listLock_data() {
        QTest::addColumn<bool>("restricted");
        QTest::addColumn<bool>("allowLock");
        QTest::addColumn<bool>("denyLock");
        QTest::newRow("no restrictions") << false << false << false;
        QTest::newRow("allow locked") << true << true << false;
        QTest::newRow("deny locked") << true << false << true;
        QTest::newRow("both") << true << true << true;
    }
    void listLock() {
        QFETCH(bool, restricted);
        QFETCH(bool, allowLock);
        QFETCH(bool, denyLock);
        // The two screens share the suite, but each has its own stores. That is why the
        // restrictions below are applied twice, once per screen.
        ListScreen allow(*m_f, AllowDenyType::Allow);
        ListScreen deny(*m_f, AllowDenyType::Deny);
        if (restricted) {
            allow.restrictions.applyCloud({.allowLock = allowLock, .denyLock = denyLock});
            deny.restrictions.applyCloud({.allowLock = allowLock, .denyLock = denyLock});
            // Waits for the models to have restrictions at all, not for a given lock. The
            // comparisons below are made once and would otherwise run too early.
            QTRY_VERIFY_WITH_TIMEOUT(allow.model.restrictions() && deny.model.restrictions(), 30000);
        }
        // A list's lock covers its domains and its processes alike and leaves the other list open.
        // In "allow locked" both allow blocks are managed and both deny blocks are not.
        QCOMPARE(allow.domains.isManaged(), allowLock);
        QCOMPARE(allow.processes.isManaged(), allowLock);
        QCOMPARE(deny.domains.isManaged(), denyLock);
        QCOMPARE(deny.processes.isManaged(), denyLock);
    }

    void removalTakesTheTickedEntriesNotTheirPositions() {
        ListScreen s(*m_f, AllowDenyType::Deny);
        for (const char* v : {"c.example", "e.example", "g.example"}) s.deny.addRule(RuleType::domain, v, {});
        s.deny.addRule(RuleType::macos, "c.example", {}); // the same text in the other block
        s.domains.toggle("c.example");
        s.domains.toggle("g.example");
        s.domains.toggle("g.example"); // a second click unticks
        s.domains.toggle("e.example");
        QCOMPARE(s.domains.selectedCount(), 2);
        // A row that sorts before the ticked ones arrives before the confirmation.
        s.deny.addRule(RuleType::domain, "a.example", {});
        // The ticked c.example and e.example were rows 0 and 1 and are now 1 and 2. Removal by
        // remembered positions would take a.example and c.example instead.
        QCOMPARE(values(*s.model.blockedDomainRows()).first(), QStringLiteral("a.example"));

        // Returns how many entries went. Two removals still make a single push, and the five
        // direct addRule() calls above made none.
        QCOMPARE(s.domains.removeSelected(), 2);
        QCOMPARE(m_pushes, 1);
        QCOMPARE(s.domains.selectedCount(), 0);
        QCOMPARE(values(*s.model.blockedDomainRows()), (QStringList{"a.example", "g.example"}));
        // The process rule with the same text survives, so an entry is identified by its type as
        // well as its value.
        QCOMPARE(values(*s.model.blockedProcessRows()), QStringList{"c.example"});
    }

    void removalSkipsLockedAndVanishedEntries() {
        // Written before ListScreen is built, so the stores find these entries when they load.
        m_f->put("WhiteListPrefs", R"([{"domain":"*","type":"domain","managed":false,"title":""},
            {"domain":"console.example","type":"domain","managed":true,"title":""},
            {"domain":"mine.example","type":"domain","managed":false,"title":""},
            {"domain":"gone.example","type":"domain","managed":false,"title":""}])");
        ListScreen s(*m_f, AllowDenyType::Allow);
        // Rows are sorted by value, not by stored order: gone.example was stored last and shows
        // before mine.example.
        QCOMPARE(values(*s.model.allowedDomainRows()), (QStringList{"*", "console.example", "gone.example", "mine.example"}));
        // Locked rows never enter the selection.
        s.domains.toggle("*");
        // This entry is marked managed in the stored data. The "*" entry is not, and still cannot
        // be ticked.
        s.domains.toggle("console.example");
        QCOMPARE(s.domains.selectedCount(), 0);
        QCOMPARE(s.domains.removeSelected(), 0);
        QCOMPARE(m_pushes, 0);

        s.domains.toggle("gone.example");
        // Goes straight to the store, past the block, so the entry was ticked but no longer exists
        // at confirmation. The result is then 0, and with nothing removed nothing is pushed.
        s.allow.removeRule(RuleType::domain, "gone.example"); // elsewhere, before the confirmation
        QCOMPARE(s.domains.removeSelected(), 0);
        QCOMPARE(m_pushes, 0);

        // Under the list lock the ticked entry still goes: Remove stays usable for it.
        s.domains.toggle("mine.example");
        s.restrictions.applyCloud({.allowLock = true});
        // Waits for the lock to reach the block. Without this the removal could run before the
        // lock and prove nothing about it.
        QTRY_VERIFY_WITH_TIMEOUT(s.domains.isManaged(), 30000);
        QCOMPARE(s.domains.removeSelected(), 1);
        QCOMPARE(m_pushes, 1);
        QCOMPARE(values(*s.model.allowedDomainRows()), (QStringList{"*", "console.example"}));
    }

    void addOpensTheBlocksOwnDialog() {
        ListScreen s(*m_f, AllowDenyType::Deny);
        s.processes.openAddDialog();
        QVERIFY(s.processes.showingDialog());
        // Both blocks watch the same model and have the same type, so the target is what keeps the
        // domains block from opening a dialog too.
        QVERIFY(!s.domains.showingDialog());
        QCOMPARE(s.model.dialogVisibleType(), WebViewModel::WebDialogVisible::Deny);
        QCOMPARE(s.model.dialogVisibleTarget(), WebViewModel::WebDialogTarget::Process);
    }

    // ---- Blocked countries ----

    void countriesSortByCodePointsOfTheirNames() {
        GeoRules geo(m_f->suite);
        RestrictionSettings restrictions(m_f->suite);
        QVERIFY(test::SuiteFixture::settle());
        // A new store starts with these five countries blocked. They are taken out so the list
        // holds just what the test adds.
        for (const char* code : {"cn", "ir", "kp", "ru", "ua"}) geo.removeRule(code);
        for (const char* code : {"zw", "ax", "cn", "de"}) geo.addRule(*makeGeoRule(code, RuleSource::localSetting));
        geo.applyCloudGeography({"ru"});
        GeofenceViewModel vm(geo, restrictions);
        QAbstractItemModelTester tester(vm.geofenceItems(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Sorting goes by name, not code: by code ax would come first, but Åland Islands comes
        // last because Å (U+00C5) is above Z. Russia is locked because it came from the cloud
        // list, not from addRule().
        QCOMPARE(countries(vm.rows()),
                 (QStringList{"China", "Germany", "Russia (locked)", "Zimbabwe", "Åland Islands"}));
        vm.toggle("ru"); // locked: never ticked
        QCOMPARE(vm.selectedCount(), 0);
    }

    void countryRemovalTakesTheTickedCodesStillRemovable() {
        GeoRules geo(m_f->suite);
        RestrictionSettings restrictions(m_f->suite);
        QVERIFY(test::SuiteFixture::settle());
        GeofenceViewModel vm(geo, restrictions);
        QCOMPARE(countries(vm.rows()), (QStringList{"China", "Iran", "North Korea", "Russia", "Ukraine"}));
        vm.toggle("cn");
        vm.toggle("kp");
        vm.toggle("ua");
        vm.toggle("ru");
        // Before the confirmation: a country arrives in front, the console takes North Korea over and Ukraine goes.
        vm.addCountry("af");
        QCOMPARE(m_pushes, 1);
        // The local rule is dropped first, so the cloud list below brings North Korea back as a
        // locked entry while its code is still among those ticked.
        geo.removeRule("kp");
        geo.applyCloudGeography({"kp"});
        geo.removeRule("ua");
        QCOMPARE(countries(vm.rows()),
                 (QStringList{"Afghanistan", "China", "Iran", "North Korea (locked)", "Russia"}));

        // Four codes were ticked: cn, kp, ua and ru. By now kp is locked and ua is gone, which
        // leaves cn and ru, so 2.
        QCOMPARE(vm.removeSelected(), 2);
        // One push from addCountry() and one for the whole removal. The direct changes to the
        // store in between add none.
        QCOMPARE(m_pushes, 2);
        QCOMPARE(vm.selectedCount(), 0);
        QCOMPARE(countries(vm.rows()), (QStringList{"Afghanistan", "Iran", "North Korea (locked)"}));
        QVERIFY(test::SuiteFixture::settle());
        // Reads the saved text itself, after settling, so the removal is shown to have reached the
        // suite and not just the rows in memory.
        const auto stored = nlohmann::json::parse(*m_f->text("geo_block_prefs"));
        QStringList codes;
        for (const auto& row : stored) codes << QString::fromStdString(row.at("code").get<std::string>());
        // Sorted because the order in which the entries are saved is not what is being checked.
        codes.sort();
        QCOMPARE(codes, (QStringList{"af", "ir", "kp"}));

        QCOMPARE(vm.removeSelected(), 0); // nothing ticked: nothing stored, nothing sent
        QCOMPARE(m_pushes, 2);
    }

    void geographyLock() {
        GeoRules geo(m_f->suite);
        RestrictionSettings restrictions(m_f->suite);
        GeofenceViewModel vm(geo, restrictions);
        QVERIFY(!vm.isLocked());
        restrictions.applyCloud({.geographyLock = true});
        QTRY_VERIFY_WITH_TIMEOUT(vm.isLocked(), 30000);
        // Lifts the geography lock while setting a different one, so the view model must follow
        // its own flag in both directions and not react to restrictions in general.
        restrictions.applyCloud({.geographyLock = false, .allowLock = true});
        QTRY_VERIFY_WITH_TIMEOUT(!vm.isLocked(), 30000);
    }

    // ---- The country picker ----

    void pickerSearch_data() {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("notOffered");
        // An upper limit, not an exact count, so a small change in ICU's country names need not
        // break a row while a search that matches too much still does.
        QTest::addColumn<int>("maxRows");
        QTest::newRow("capitals as small letters") << "GER" << "de" << "fr" << 10;
        QTest::newRow("small letters") << "ger" << "de" << "fr" << 10;
        // Germany does not contain "de", so it can be found here only through its code.
        QTest::newRow("a code not in the name") << "de" << "de" << "fr" << 60;
        // "zz" is in "Congo - Brazzaville".
        QTest::newRow("nothing matches") << "qz" << "" << "de" << 0;
        // China is blocked from the start and must stay out, although its name matches. Hong
        // Kong's name contains China too, so it is still offered.
        QTest::newRow("a blocked country is not offered") << "china" << "hk" << "cn" << 2;
        // Two rows are allowed because New Zealand also contains "aland".
        QTest::newRow("accents left out") << "aland" << "ax" << "fi" << 2;
        QTest::newRow("accents typed") << QString::fromUtf8("ÅLAND") << "ax" << "fi" << 2;
        QTest::newRow("a cedilla left out") << "curacao" << "cw" << "fr" << 1;
        QTest::newRow("accents typed decomposed") << QString::fromUtf8("Réunion") << "re" << "fr" << 1;
    }
    void pickerSearch() {
        QFETCH(QString, search);
        QFETCH(QString, offered);
        QFETCH(QString, notOffered);
        QFETCH(int, maxRows);
        GeoRules geo(m_f->suite);
        RestrictionSettings restrictions(m_f->suite);
        GeofenceViewModel vm(geo, restrictions);
        CountryPicker picker;
        QAbstractItemModelTester tester(&picker, QAbstractItemModelTester::FailureReportingMode::QtTest);
        picker.setGeofence(&vm);
        // The text is set on the view model, not on the picker: the picker must notice the change
        // and rebuild its rows by itself.
        vm.setSearchGeographyText(search);
        const QStringList codes = picker.codes();
        // An empty `offered` means that no country is expected, as in "nothing matches", where
        // maxRows 0 does the checking.
        if (!offered.isEmpty()) QVERIFY2(codes.contains(offered), qPrintable(codes.join(',')));
        QVERIFY(!codes.contains(notOffered));
        QVERIFY2(codes.size() <= maxRows, qPrintable(codes.join(',')));
    }

    void pickerOffersEveryCountryNotBlockedByName() {
        GeoRules geo(m_f->suite);
        RestrictionSettings restrictions(m_f->suite);
        GeofenceViewModel vm(geo, restrictions);
        CountryPicker picker;
        picker.setGeofence(&vm);
        const QStringList codes = picker.codes();
        // The 5 are the countries a new store already blocks. Both sides are cast because QCOMPARE
        // needs operands of the same type.
        QCOMPARE(qsizetype(codes.size()), qsizetype(CountryList::all().size()) - 5);
        for (const auto& row : vm.rows().rows()) QVERIFY(!codes.contains(row.code));
        QVERIFY(codes.contains("de") && codes.contains("ax"));
        QCOMPARE(picker.index(0).data(CountryPicker::CountryRole).toString(), QStringLiteral("Afghanistan"));
        QCOMPARE(picker.index(picker.rowCount() - 1).data(CountryPicker::CountryRole).toString(),
                 QStringLiteral("Åland Islands"));
        // A flag is two regional indicator letters that start at U+1F1E6 for A: d is three further
        // on, U+1F1E9, and e four, U+1F1EA.
        QCOMPARE(picker.index(codes.indexOf("de")).data(CountryPicker::FlagRole).toString(),
                 QString::fromUtf8("\U0001F1E9\U0001F1EA"));
        for (const auto& c : CountryList::all()) {
            // Codes are compared as plain strings between the picker and the blocked list, so a
            // capital letter in the table would let a blocked country be offered.
            QCOMPARE(c.code, c.code.toLower());
            QVERIFY(!c.country.isEmpty());
        }
    }

    void pickerReturnPicksThenConfirms() {
        GeoRules geo(m_f->suite);
        RestrictionSettings restrictions(m_f->suite);
        QVERIFY(test::SuiteFixture::settle());
        GeofenceViewModel vm(geo, restrictions);
        CountryPicker picker;
        picker.setGeofence(&vm);
        vm.setDialogVisible(true);
        vm.setSearchGeographyText("land");
        // With nothing picked the first row is preferred. Finland must lie further down (next
        // check), or the later preferredRow() check could not tell a pick from this default.
        QCOMPARE(picker.preferredRow(), 0);
        const int finland = picker.rowOf("fi");
        QVERIFY(finland > 0);
        // activate() returns true when it confirms. On a row that is not the picked one it just
        // picks and returns false.
        QVERIFY(!picker.activate(finland)); // picks
        QCOMPARE(picker.selection(), QStringLiteral("fi"));
        QCOMPARE(picker.preferredRow(), finland);
        // Moves the pick away, so the next activate() on Finland has to pick again: having been
        // picked once before is not enough to confirm.
        picker.pick(0); // another row
        QVERIFY(picker.selection() != QStringLiteral("fi"));
        QVERIFY(!picker.activate(finland));
        // Rows just outside both ends are refused and leave the selection as it was.
        QVERIFY(!picker.activate(-1) && !picker.activate(picker.rowCount()));
        QCOMPARE(picker.selection(), QStringLiteral("fi"));
        QCOMPARE(m_pushes, 0);
        QVERIFY(picker.activate(finland)); // the picked row: confirms
        QCOMPARE(m_pushes, 1);
        QVERIFY(!vm.dialogVisible());
        QVERIFY(geo.items().count("fi") == 1);
        vm.setSearchGeographyText("qz");
        // With no rows left there is nothing to prefer, so the answer is -1 and not 0.
        QCOMPARE(picker.preferredRow(), -1);
    }

    void pickerSelectionSurvivesRebuildsAndConfirmAddsOneEntry() {
        GeoRules geo(m_f->suite);
        RestrictionSettings restrictions(m_f->suite);
        QVERIFY(test::SuiteFixture::settle());
        GeofenceViewModel vm(geo, restrictions);
        CountryPicker picker;
        picker.setGeofence(&vm);
        vm.setDialogVisible(true);
        vm.setSearchGeographyText("land");
        picker.setSelection("fi");
        vm.setSearchGeographyText("finl"); // rows rebuilt: Finland is still there
        QCOMPARE(picker.selection(), QStringLiteral("fi"));
        vm.setSearchGeographyText("qz"); // searched away: no hidden country is confirmed
        QCOMPARE(picker.selection(), QString());
        // With an empty selection confirm() does nothing: no push, and the dialog stays open.
        picker.confirm();
        QCOMPARE(m_pushes, 0);
        QVERIFY(vm.dialogVisible());

        vm.setSearchGeographyText("fin");
        picker.setSelection("fi");
        picker.confirm();
        QCOMPARE(m_pushes, 1);
        QVERIFY(!vm.dialogVisible());
        // Confirming also clears the search, so the dialog next opens on the full list.
        QCOMPARE(vm.searchGeographyText(), QString());
        const auto it = geo.items().find("fi");
        QVERIFY(it != geo.items().end());
        QCOMPARE(it->second.source, RuleSource::localSetting);
        QCOMPARE(QString::fromStdString(it->second.country), QStringLiteral("Finland"));
        QVERIFY(!picker.codes().contains("fi"));
        // The five countries blocked from the start, plus Finland.
        QCOMPARE(geo.items().size(), std::size_t(6));

        // Dismiss stores nothing and empties the search.
        vm.setDialogVisible(true);
        vm.setSearchGeographyText("ger");
        picker.setSelection("de");
        picker.dismiss();
        // Still the one push from confirming Finland, though Germany was selected when the dialog
        // was dismissed.
        QCOMPARE(m_pushes, 1);
        QVERIFY(!vm.dialogVisible());
        QCOMPARE(vm.searchGeographyText(), QString());
        QCOMPARE(geo.items().size(), std::size_t(6));
    }
};

int main(int argc, char** argv) {
    // The models need an event loop for their waits but no window, so the core application is
    // enough. It is built before the test object and so outlives it.
    QCoreApplication app(argc, argv);
    PolicyViewModelsTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "PolicyViewModelsTest.moc"
