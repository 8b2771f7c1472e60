/*
 * Runs AppSettings over a suite from SuiteFixture and compares both what the suite holds
 * afterwards and which rules the store publishes. The helpers turn each side into lists of short
 * text lines, so expected and actual values compare as plain string lists, and a table of cases
 * drives most of the checks. A test puts the starting text into the suite before it builds the
 * store, acts on the store, then calls settle() before it looks, because writes and the signals
 * that follow them come later than the call that asked for them. The remaining tests cover
 * logging, failing writes, model signals, translated texts, the version string and the date of the
 * last rules update.
 */
#include "Tarnwick/stores/AppSettings.h"
#include "StoreFixture.h"
#include "shared/SharedDefaults.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StdoutCapture.h"

#include <QSignalSpy>
#include <QTest>
#include <QTranslator>

#include <functional>
#include <map>

using namespace tw;
using namespace tw::app;
using tw::testsupport::LogCapture;

namespace {

/// The stored entries as "key:cloud:local" (0 or 1) lines in stored order; the raw text when it is no list.
QStringList storedEntries(const platform::DefaultsSuite& suite) {
    // Absent and unreadable are told apart: no value gives "<absent>", while a text that does not
    // decode comes back unchanged, so a case can expect "nonsense" literally.
    auto text = suite.string("appSettings");
    if (!text) return {"<absent>"};
    auto decoded = decodeList<AppSettingsStoredObject>(*text);
    if (!decoded) return {QString::fromStdString(*text)};
    QStringList out;
    for (const auto& e : *decoded)
        out << QString("%1:%2:%3").arg(QString::fromStdString(e.key)).arg(int(e.cloudValue)).arg(int(e.localValue));
    return out;
}

/// The published rules as "key:L|M:value" lines in order.
QStringList published(const AppSettings& store) {
    // Takes the rules as the store holds them in memory, without reading the suite, so a rule
    // published without being stored, or stored without being published, shows up as a difference
    // between the two lists.
    QStringList out;
    for (const auto& rule : store.appSettingRuleState()) {
        out << QString("%1:%2:%3")
                   .arg(QString::fromUtf8(descriptor(rule.appSetting).key.data()))
                   .arg(rule.source == RuleSource::managedSetting ? "M" : "L")
                   .arg(int(rule.value));
    }
    return out;
}

/// Every feature in table order with its default as the user's value; `changes` replaces some by key with
/// {cloud, local}.
std::string storedText(const std::map<std::string, std::pair<bool, bool>>& changes = {}) {
    std::vector<AppSettingsStoredObject> entries;
    // Counts the changes that found their feature, so that a misspelt key can be noticed after the
    // loop.
    std::size_t used = 0;
    for (AppSetting s : allAppSettings()) {
        std::string key(descriptor(s).key);
        // Starts as the user's own default with the console's value off; that is also what a first
        // start is expected to store.
        AppSettingsStoredObject e{key, false, descriptor(s).defaultValue};
        if (auto it = changes.find(key); it != changes.end()) {
            // The pair is in stored order, console first: {false, true} under "facebook_setting"
            // stores cloudValue false and localValue true.
            std::tie(e.cloudValue, e.localValue) = it->second;
            ++used;
        }
        entries.push_back(e);
    }
    // A change under a key of no feature would leave the defaults standing and prove nothing.
    if (used != changes.size()) qFatal("storedText: a change names no feature's key");
    return encodeList(entries);
}

/// What storedEntries / published give for storedText(changes), read back as the store reads them.
QStringList entryLines(const std::map<std::string, std::pair<bool, bool>>& changes = {}) {
    // Goes through the encoder and decoder on purpose, so the expectation has the same order and
    // values a stored text would have. value() throws if the text does not decode, which ends the
    // test instead of comparing with an empty list.
    const auto entries = decodeList<AppSettingsStoredObject>(storedText(changes)).value();
    QStringList out;
    for (const auto& e : entries)
        out << QString("%1:%2:%3").arg(QString::fromStdString(e.key)).arg(int(e.cloudValue)).arg(int(e.localValue));
    return out;
}
// Derives the published rule from the stored pair: a console true makes the rule managed and on,
// otherwise the user's value stands as a local rule. {true, false} for ransom_setting gives
// "ransom_setting:M:1" and {false, false} gives "ransom_setting:L:0"; a managed rule with value 0
// cannot come out of this.
QStringList ruleLines(const std::map<std::string, std::pair<bool, bool>>& changes = {}) {
    const auto entries = decodeList<AppSettingsStoredObject>(storedText(changes)).value();
    QStringList out;
    for (const auto& e : entries)
        out << QString("%1:%2:%3")
                   .arg(QString::fromStdString(e.key))
                   .arg(e.cloudValue ? "M" : "L")
                   .arg(int(e.cloudValue || e.localValue));
    return out;
}

// One row of the table: the suite's text before the store is built, what is done to the store, and
// both views once the work has settled.
struct SuiteCase {
    const char* name;
    // Empty means nothing is put into the suite, which is how a first start looks.
    std::optional<std::string> before;
    std::function<void(AppSettings&)> act;
    QStringList stored;    // afterwards
    QStringList published; // afterwards
};

// Built on the first call and kept, so the index handed over by the data function names the same
// row in the test function.
const std::vector<SuiteCase>& suiteCases() {
    static const std::vector<SuiteCase> cases{
        {"first start stores the seventeen defaults as the user's values", std::nullopt, [](AppSettings&) {},
         entryLines(), ruleLines()},
        {"the user's switch is stored as the local value", storedText(),
         [](AppSettings& s) { s.storeSetting(AppSetting::facebook, true, RuleSource::localSetting); },
         entryLines({{"facebook_setting", {false, true}}}), ruleLines({{"facebook_setting", {false, true}}})},
        {"switches flipped one straight after the other all stay, the last word on one switch winning", storedText(),
         [](AppSettings& s) {
             // The four calls follow each other without settling, so each has to build on the one
             // before even though nothing has been waited for. A write made from an older reading
             // would lose an earlier switch.
             s.storeSetting(AppSetting::facebook, true, RuleSource::localSetting);
             s.storeSetting(AppSetting::crypto, false, RuleSource::localSetting);
             s.storeSetting(AppSetting::phishing, false, RuleSource::localSetting);
             // Phishing ends at its default, true, which is why the expected lists name only
             // facebook and crypto as changed.
             s.storeSetting(AppSetting::phishing, true, RuleSource::localSetting);
         },
         entryLines({{"facebook_setting", {false, true}}, {"crypto_setting", {false, false}}}),
         ruleLines({{"facebook_setting", {false, true}}, {"crypto_setting", {false, false}}})},
        {"the console's false keeps the user's off; the others go back to their defaults",
         storedText({{"phishing_setting", {false, false}}, {"facebook_setting", {false, true}}}),
         [](AppSettings& s) {
             // Phishing keeps the user's off under the console name "malware", while facebook,
             // which the map does not mention, falls from the user's true back to its default
             // false.
             s.applyCloudNetwork({{"malware", false}});
         },
         entryLines({{"phishing_setting", {false, false}}}), ruleLines({{"phishing_setting", {false, false}}})},
        {"the console's true wins over the user's off", storedText({{"ransom_setting", {false, false}}}),
         [](AppSettings& s) {
             // "spyware" is the console's name for the ransom switch. Only the cloud value
             // changes: the user's off stays stored beside it as {true, false}, yet the published
             // rule is on.
             s.applyCloudNetwork({{"spyware", true}});
         },
         entryLines({{"ransom_setting", {true, false}}}), ruleLines({{"ransom_setting", {true, false}}})},
        {"and stays in force through an empty console map", storedText({{"ransom_setting", {false, false}}}),
         [](AppSettings& s) {
             s.applyCloudNetwork({{"spyware", true}});
             // The empty map does not withdraw the earlier true. It does put the local value back
             // to its default, so the pair moves from {true, false} to {true, true}.
             s.applyCloudNetwork({});
         },
         entryLines({{"ransom_setting", {true, true}}}), ruleLines({{"ransom_setting", {true, true}}})},
        {"console names of no feature are ignored", storedText(),
         [](AppSettings& s) {
             // The unknown name sits beside a known one to show that it neither adds an entry nor
             // stops the rest of the map from being applied.
             s.applyCloudNetwork({{"unknown", true}, {"facebook", true}});
         },
         entryLines({{"facebook_setting", {true, false}}}), ruleLines({{"facebook_setting", {true, false}}})},
        {"a stored key of no feature reads as nothing stored; the defaults are written beside it",
         R"([{"key":"future_setting","cloudValue":true,"localValue":true}])", [](AppSettings&) {},
         QStringList{"future_setting:1:1"} + entryLines(), ruleLines()},
        {"a stored text that is no JSON stays, and nothing is published",
         "nonsense",
         [](AppSettings&) {},
         {"nonsense"},
         {}},
    };
    return cases;
}

/// Answers with English texts for two keys.
class TwoTexts : public QTranslator {
public:
    // The null string for other keys tells Qt that this translator has no text, and the lookup
    // then ends with the source text, here the key itself.
    QString translate(const char*, const char* source, const char* = nullptr, int = -1) const override {
        const QString key = QString::fromUtf8(source);
        if (key == "title_advert_setting") return "Advertising";
        if (key == "summary_advert_setting") return "Blocks advertising networks";
        return {};
    }
    // A QTranslator with no file loaded counts as empty, and installTranslator() returns false for
    // an empty one without announcing a language change.
    bool isEmpty() const override { return false; }
};

} // namespace

// Each test function, and each data row of one, gets a fixture of its own, so no stored value
// carries over. The stores are locals of the test functions and are gone before cleanup() drops
// the fixture whose suite they use.
class AppSettingsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::SuiteFixture> m_f;

private slots:
    void init() { m_f = std::make_unique<test::SuiteFixture>(); }
    void cleanup() { m_f.reset(); }

    void suitesBeforeAndAfter_data() {
        // Only the index travels through the test table; a SuiteCase is no type that QFETCH knows.
        QTest::addColumn<int>("index");
        for (std::size_t i = 0; i < suiteCases().size(); ++i)
            QTest::newRow(suiteCases()[i].name) << int(i);
    }
    void suitesBeforeAndAfter() {
        QFETCH(int, index);
        const SuiteCase& c = suiteCases()[std::size_t(index)];
        // Has to come before the store is built, since the store reads the suite when it starts.
        if (c.before) m_f->put("appSettings", *c.before);
        AppSettings store(m_f->suite);
        c.act(store);
        // Without this the comparisons could run before the writes and the publishing that depends
        // on them are done.
        QVERIFY(m_f->settle());
        QCOMPARE(storedEntries(*m_f->suite), c.stored);
        QCOMPARE(published(store), c.published);
    }

    void unreadableStoredTextLogsOnceForLoadingAndOncePerDefaultWrite() {
        m_f->put("appSettings", "nonsense");
        // Capturing starts before the store is built, as the loading error is logged while it
        // starts.
        LogCapture logs;
        AppSettings store(m_f->suite);
        QVERIFY(m_f->settle());
        QCOMPARE(logs.startingWith("Error decoding Settings JSON: ").size(), std::size_t(1));
        // The two prefixes differ only in the case of "Settings JSON" and "settings json". The
        // first belongs to loading; the second comes once for each of the seventeen defaults, each
        // attempt finding the same unreadable text.
        QCOMPARE(logs.startingWith("Error decoding settings json: ").size(), std::size_t(17));
        for (const auto& e : logs.entries("Error decoding")) {
            QCOMPARE(e.level, oslog::Level::error);
            QCOMPARE(e.category, std::string("default"));
        }
    }

    void failedWriteIsLoggedAndPublishesNothing() {
        m_f->put("appSettings", storedText());
        AppSettings store(m_f->suite);
        QSignalSpy changed(store.appSettingRuleModel(), &QAbstractItemModel::dataChanged);
        // Broken only after the store has started from a complete text, so the one write that can
        // fail is the switch below.
        m_f->breakWrites();
        LogCapture logs;
        store.storeSetting(AppSetting::advertising, false, RuleSource::localSetting);
        QVERIFY(m_f->settle());
        QVERIFY(logs.contains("Failed to store updated settings JSON"));
        QCOMPARE(changed.count(), 0);
        // The rule still shows its old value because a switch is published only after its write
        // succeeded; otherwise screen and suite would disagree.
        QCOMPARE(published(store), ruleLines());
        QCOMPARE(storedEntries(*m_f->suite), entryLines());
    }

    void aConsoleMapIsWrittenWholeOrNotAtAll() {
        m_f->put("appSettings", storedText({{"facebook_setting", {false, true}}}));
        AppSettings store(m_f->suite);
        m_f->breakWrites();
        LogCapture logs;
        // Neither name is facebook's, so a map that got through would also reset the user's
        // facebook switch to false. Finding it still at true shows that no part of the map landed.
        store.applyCloudNetwork({{"advertising", false}, {"spyware", true}});
        QVERIFY(m_f->settle());
        // One failure for a map of two names: the whole map goes out in a single write, not one
        // per switch.
        QCOMPARE(logs.count("Failed to store updated settings JSON"), 1);
        QCOMPARE(storedEntries(*m_f->suite), entryLines({{"facebook_setting", {false, true}}}));
        QCOMPARE(published(store), ruleLines({{"facebook_setting", {false, true}}}));

        // Both switches of the console's map land, each differing from its default (off for the one, the
        // console's word for the other).
        m_f->mendWrites();
        // Facebook ends as {true, true} because naming it in the map keeps the user's true,
        // whereas the same map over plain defaults would give {true, false}.
        store.applyCloudNetwork({{"facebook", true}, {"spyware", true}});
        QVERIFY(m_f->settle());
        QCOMPARE(storedEntries(*m_f->suite),
                 entryLines({{"facebook_setting", {true, true}}, {"ransom_setting", {true, true}}}));
    }

    void oneChangeSignalPerSwitch() {
        m_f->put("appSettings", storedText());
        AppSettings store(m_f->suite);
        auto* model = store.appSettingRuleModel();
        QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(model, &QAbstractItemModel::modelReset);
        store.storeSetting(AppSetting::crypto, false, RuleSource::localSetting);
        QCOMPARE(changed.count(), 0); // shown once the suite has it
        QVERIFY(m_f->settle());
        QCOMPARE(changed.count(), 1);
        // The first argument of dataChanged is the top left index; row 2 is the place of crypto in
        // the feature table, and the row of the model follows that order.
        QCOMPARE(changed.at(0).at(0).toModelIndex().row(), 2);
        QCOMPARE(model->data(model->index(2), AppSettingRulesModel::ValueRole).toBool(), false);
        QCOMPARE(model->data(model->index(2), AppSettingRulesModel::KeyRole).toString(), QString("crypto_setting"));
        // Writing the value already held must stay silent, so the count below remains at 1.
        store.storeSetting(AppSetting::crypto, false, RuleSource::localSetting); // no change
        QVERIFY(m_f->settle());
        QCOMPARE(changed.count(), 1);

        // The console's map replaces every rule, with new ids.
        const QUuid before = store.appSettingRuleState().front().id;
        store.applyCloudNetwork({});
        QVERIFY(m_f->settle());
        QCOMPARE(reset.count(), 1);
        // The first rule has the same value before and after, so only a rebuilt list can give it
        // another id. Code that remembers a rule by id has to look it up again after a reset.
        QVERIFY(store.appSettingRuleState().front().id != before);
    }

    void startLinesGoToTheLogAtDebugLevel() {
        testsupport::StdoutCapture out;
        LogCapture logs;
        AppSettings first(m_f->suite);
        // Lets the defaults reach the suite, so that the second store starts from stored switches
        // and not from an empty suite again.
        QVERIFY(m_f->settle());
        AppSettings second(m_f->suite); // finds the stored switches
        // Stopped before the first check, because Qt Test reports to standard output too and a
        // failure message would otherwise be swallowed.
        out.stop();
        QVERIFY2(out.text().empty(), out.text().c_str());
        QCOMPARE(logs.count("AppSettings initializing"), 2);
        const auto settings = logs.entries("App setting: ");
        // Seventeen lines over both starts together, not thirty-four: the switches are listed for
        // one round only.
        QCOMPARE(settings.size(), std::size_t(17));
        QVERIFY(logs.contains("App setting: title_advert_setting"));
        for (const auto& e : logs.entries("AppSettings initializing"))
            QCOMPARE(e.level, tw::oslog::Level::debug);
        for (const auto& e : settings)
            QCOMPARE(e.level, tw::oslog::Level::debug);
    }

    void descriptorTextsComeFromTheTranslations() {
        // With no translator installed the title is its own lookup key, which is the baseline for
        // the translated texts below.
        QCOMPARE(settingDescriptor(AppSetting::advertising).title, QString("title_advert_setting"));
        TwoTexts texts;
        QCoreApplication::installTranslator(&texts);
        const auto d = settingDescriptor(AppSetting::advertising);
        QCoreApplication::removeTranslator(&texts);
        QCOMPARE(d.key, QString("advertising"));
        QCOMPARE(d.title, QString("Advertising"));
        QCOMPARE(d.summary, QString("Blocks advertising networks"));
        QCOMPARE(d.cloudKey, QString("advertising"));
        QCOMPARE(d.defaultValue, true);
        // Stored key, console name and text key of one feature need not match: this one is
        // ransom_setting in the suite, "spyware" at the console and title_ransomware_setting for
        // its title. None can be worked out from another.
        QCOMPARE(settingDescriptor(AppSetting::ransom).title, QString("title_ransomware_setting"));
        QCOMPARE(settingDescriptor(AppSetting::facebook).defaultValue, false);
    }

    void version_data() {
        QTest::addColumn<QString>("shortVersion");
        QTest::addColumn<QString>("build");
        QTest::addColumn<QString>("version");
        QTest::newRow("both") << "2.4"
                              << "118"
                              << "2.4.118";
        // A null QString stands for a missing part. Half a version is not shown: "2.4" without a
        // build gives an empty string, not "2.4".
        QTest::newRow("no build") << "2.4" << QString() << "";
        QTest::newRow("no short version") << QString() << "118"
                                          << "";
    }
    void version() {
        QFETCH(QString, shortVersion);
        QFETCH(QString, build);
        QFETCH(QString, version);
        AppSettings::BundleVersion bundle;
        // Tested with isNull(), not isEmpty(), so the part stays unset in the bundle instead of
        // being set to an empty text.
        if (!shortVersion.isNull()) bundle.shortVersion = shortVersion;
        if (!build.isNull()) bundle.build = build;
        AppSettings store(m_f->suite, bundle);
        QCOMPARE(store.appVersion(), version);
        QVERIFY(!store.appCopyright().isEmpty());
    }

    void thisBuildsVersion() {
        AppSettings store(m_f->suite);
        // Without an explicit bundle the version has four parts, three numbers and a word, such as
        // 1.2.3.abc; a three-part string like 2.4.118 would not match.
        QVERIFY2(QRegularExpression("^\\d+\\.\\d+\\.\\d+\\.\\w+$").match(store.appVersion()).hasMatch(),
                 qPrintable(store.appVersion()));
    }

    void rulesUpdateIsTheStoredDate() {
        AppSettings store(m_f->suite);
        // The dash is what the screen shows while the suite has no date.
        QCOMPARE(store.rulesUpdate(), QString("-"));
        QSignalSpy changed(&store, &AppSettings::rulesUpdateChanged);
        const QDateTime when = QDateTime::fromSecsSinceEpoch(1765540800); // 12 December 2025, noon UTC
        store.setRulesUpdated(when);
        QVERIFY(m_f->settle());
        // Stored as a date, as the daemon stores it.
        auto stored = m_f->suite->date("lastUpdatedRules");
        QVERIFY(stored);
        QCOMPARE(stored->secondsSince1970, 1765540800.0);
        // The expected text comes from the same formatter, so the check does not depend on how the
        // date is laid out.
        QCOMPARE(store.rulesUpdate(), QString::fromStdString(longDateString(1765540800)));
        QCOMPARE(changed.count(), 1);
        // A new store reads it back.
        AppSettings again(m_f->suite);
        QCOMPARE(again.rulesUpdate(), store.rulesUpdate());
    }
};

// Supplies a QCoreApplication without a display, enough for the event loop, the signals and the
// translator.
QTEST_GUILESS_MAIN(AppSettingsTest)
#include "AppSettingsTest.moc"
