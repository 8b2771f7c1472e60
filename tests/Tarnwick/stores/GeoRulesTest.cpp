/*
 * Drives a GeoRules store over a suite from a fresh fixture and checks three views of it: the
 * rules in memory, the text under geo_block_prefs and the log. lines() and storedLines() bring the
 * first two into the same form, so one expected list can serve both. The store reads the suite
 * while it is constructed, so a test fills the suite first, and calls settle() before it looks for
 * what was written. The last tests cover makeGeoRule() and CountryFlags::flagEmoji(), which need
 * no store.
 */
#include "Tarnwick/stores/GeoRules.h"
#include "StoreFixture.h"
#include "tests/support/LogCapture.h"

#include <QSignalSpy>
#include <QTest>

using namespace tw;
using namespace tw::app;
using tw::testsupport::LogCapture;

namespace {

/// The list as "code:L|M:country" lines, by code.
QStringList lines(const GeoRules& store) {
    QStringList out;
    for (const auto& [code, rule] : store.items()) {
        out << QString::fromStdString(code + ":" + (rule.source == RuleSource::managedSetting ? "M" : "L") + ":" +
                                      rule.country);
    }
    return out;
}

/// The stored rows the same way, sorted; "<absent>" or the raw text when it is no list of rows.
QStringList storedLines(const platform::DefaultsSuite& suite) {
    auto text = suite.string("geo_block_prefs");
    if (!text) return {"<absent>"};
    // With exceptions turned off, bad JSON gives a discarded value; that is no array, so the next
    // line returns the raw text.
    auto rows = nlohmann::json::parse(*text, nullptr, false);
    if (!rows.is_array()) return {QString::fromStdString(*text)};
    QStringList out;
    for (const auto& row : rows) {
        out << QString::fromStdString(row.at("code").get<std::string>() + ":" +
                                      (row.at("managed").get<bool>() ? "M" : "L") + ":" +
                                      row.at("country").get<std::string>());
    }
    // Sorting keeps the comparison independent of the order in which the rows were written.
    out.sort();
    return out;
}

QString scalar(char32_t c) {
    // QString holds UTF-16, so a scalar above U+FFFF, such as 0xF0E5A, becomes a surrogate pair.
    return QString::fromUcs4(&c, 1);
}

// Kept in code order, so that it equals both lines() and the sorted storedLines().
const QStringList kDefaults{"cn:L:China", "ir:L:Iran", "kp:L:North Korea", "ru:L:Russia", "ua:L:Ukraine"};

} // namespace

class GeoRulesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::SuiteFixture> m_f;

private slots:
    // QTest runs init() and cleanup() around each data row as well, so no row sees a suite that
    // another has changed.
    void init() { m_f = std::make_unique<test::SuiteFixture>(); }
    void cleanup() { m_f.reset(); }

    void load_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<bool>("saved"); // the defaults were written
        QTest::newRow("nothing stored") << QString() << kDefaults << "Agent: Adding default Geo Blocks" << true;
        QTest::newRow("empty text") << "" << kDefaults << "Agent: Adding default Geo Blocks" << true;
        QTest::newRow("empty list") << "[]" << QStringList{} << QString() << false;
        // Here and in the next row the local rule wins, whichever comes first. The duplicate stays
        // in the stored text, because loading such a list does not save it.
        QTest::newRow("local then managed of one code")
            << R"([{"code":"ru","managed":false},{"code":"ru","managed":true}])" << QStringList{"ru:L:Russia"}
            << QString() << false;
        QTest::newRow("managed then local of one code")
            << R"([{"code":"ru","managed":true},{"code":"ru","managed":false}])" << QStringList{"ru:L:Russia"}
            << QString() << false;
        // A flag of 1 is no boolean and a code of 7 is no string, so of the six rows the last
        // alone gives a rule.
        QTest::newRow("rows without a code or managed flag are skipped")
            << R"([{}, {"code":"fr"}, {"code":"es","managed":1}, {"code":7,"managed":true}, {"managed":true},
                  {"code":"it","managed":false}])"
            << QStringList{"it:L:Italy"} << QString() << false;
        QTest::newRow("an upper-case code reads lower case, the name is looked up again")
            << R"([{"code":"DE","country":"Deutschland","managed":true}])" << QStringList{"de:M:Germany"} << QString()
            << false;
        QTest::newRow("no country") << R"([{"code":"xx","managed":false}])" << QStringList{"xx:L:Unknown Country"}
                                    << QString() << false;
        QTest::newRow("uk is refused") << R"([{"code":"UK","managed":true},{"code":"gb","managed":true}])"
                                       << QStringList{"gb:M:United Kingdom"} << "Agent: Invalid ISO code" << false;
        // Text that cannot be parsed does not count as a missing setting: no defaults are added
        // and the text stays.
        QTest::newRow("not JSON") << "nonsense" << QStringList{} << "Agent: Error decoding GEO Json: " << false;
        QTest::newRow("not a list") << R"({"code":"ru","managed":true})" << QStringList{} << QString() << false;
        // An element that is no object empties the whole result, even though the ru row before it
        // is well formed.
        QTest::newRow("a list holding a non-object")
            << R"([{"code":"ru","managed":true}, 1])" << QStringList{} << QString() << false;
    }
    void load() {
        QFETCH(QString, stored);
        QFETCH(QStringList, items);
        QFETCH(QString, logged);
        QFETCH(bool, saved);
        // A null QString stands for a missing key, so nothing is put into the suite.
        if (!stored.isNull()) m_f->put("geo_block_prefs", stored.toStdString());
        // The capture has to exist before the store, whose constructor already loads and logs.
        LogCapture logs;
        GeoRules store(m_f->suite);
        QCOMPARE(lines(store), items);
        QVERIFY(m_f->settle());
        if (!logged.isEmpty()) QCOMPARE(logs.startingWith(logged.toStdString()).size(), std::size_t(1));
        if (saved) {
            QCOMPARE(storedLines(*m_f->suite), kDefaults);
        } else {
            QCOMPARE(m_f->text("geo_block_prefs"), std::optional<std::string>(stored.toStdString()));
        }
    }

    void removingEveryCountryStoresAnEmptyList() {
        GeoRules store(m_f->suite);
        QSignalSpy changed(&store, &GeoRules::itemsChanged);
        // "CN" removes the rule kept as cn, so five calls give five signals.
        for (const auto& code : {"CN", "ir", "kp", "ru", "ua"})
            store.removeRule(code);
        QCOMPARE(changed.count(), 5);
        store.save();
        QVERIFY(m_f->settle());
        QCOMPARE(m_f->text("geo_block_prefs"), std::optional<std::string>("[]"));
        // A stored "[]" must survive a restart as an empty list; if it counted as nothing stored,
        // the five defaults would come back.
        GeoRules again(m_f->suite);
        QCOMPARE(lines(again), QStringList{});

        LogCapture logs;
        // Removing a code that is not there is logged and emits no signal, so the count stays at
        // five.
        store.removeRule("fr");
        QVERIFY(logs.contains("Agent: Failed to remove Geo Rule: fr"));
        QCOMPARE(changed.count(), 5);
    }

    void addRuleKeepsALocalCountry() {
        GeoRules store(m_f->suite);
        // The defaults have to be written first, as the check before save() reads the text with
        // value(), which throws when there is none.
        QVERIFY(m_f->settle());
        QSignalSpy changed(&store, &GeoRules::itemsChanged);
        // The defaults hold ru as a local rule, so a managed one for the same code changes nothing
        // and emits nothing.
        store.addRule(*makeGeoRule("RU", RuleSource::managedSetting));
        QCOMPARE(changed.count(), 0);
        store.addRule(*makeGeoRule("fr", RuleSource::localSetting));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(m_f->text("geo_block_prefs").value().find("\"fr\""), std::string::npos); // not saved yet
        store.save();
        QVERIFY(m_f->settle());
        QVERIFY(storedLines(*m_f->suite).contains("fr:L:France"));
    }

    void consoleListReplacesTheManagedCountries() {
        m_f->put("geo_block_prefs", R"([{"code":"ru","managed":false},{"code":"fr","managed":true}])");
        GeoRules store(m_f->suite);
        LogCapture logs;
        // The managed fr goes, de comes in, uk is refused with a log line and ru stays local. The
        // result is stored without a call to save().
        store.applyCloudGeography({"DE", "uk", "ru"});
        QCOMPARE(lines(store), (QStringList{"de:M:Germany", "ru:L:Russia"}));
        QVERIFY(logs.contains("Agent: Invalid ISO code"));
        QVERIFY(m_f->settle());
        QCOMPARE(storedLines(*m_f->suite), (QStringList{"de:M:Germany", "ru:L:Russia"}));

        // An empty list removes the managed rules and leaves the local ones.
        store.applyCloudGeography({});
        QCOMPARE(lines(store), QStringList{"ru:L:Russia"});
        QVERIFY(m_f->settle());
        QCOMPARE(storedLines(*m_f->suite), QStringList{"ru:L:Russia"});
    }

    void makeGeoRuleRefusesUk() {
        LogCapture logs;
        QVERIFY(!makeGeoRule("Uk", RuleSource::localSetting));
        QVERIFY(logs.contains("Agent: Invalid ISO code"));
        auto rule = makeGeoRule("NZ", RuleSource::localSetting);
        QVERIFY(rule);
        QCOMPARE(rule->isoCode, std::string("nz"));
        QCOMPARE(rule->country, std::string("New Zealand"));
    }

    void flagEmoji_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QList<uint>>("scalars");
        // Each scalar is moved up by 0x1F1A5: U is 0x55 and gives 0x1F1FA, S is 0x53 and gives
        // 0x1F1F8.
        QTest::newRow("US") << "US" << QList<uint>{0x1F1FA, 0x1F1F8};
        QTest::newRow("empty") << "" << QList<uint>{};
        QTest::newRow("lower case is used unchanged") << "de" << QList<uint>{0x1F209, 0x1F20A};
        QTest::newRow("digits") << "12" << QList<uint>{0x1F1D6, 0x1F1D7};
        // 0xF0E5A + 0x1F1A5 is exactly 0x10FFFF, the highest Unicode scalar; one more would leave
        // the range.
        QTest::newRow("the last scalar with a counterpart") << scalar(0xF0E5A) << QList<uint>{0x10FFFF};
        QTest::newRow("beyond U+10FFFF is left out")
            << "A" + scalar(0xF0E5B) + scalar(0x10FFFF) << QList<uint>{0x1F1E6};
    }
    void flagEmoji() {
        QFETCH(QString, code);
        QFETCH(QList<uint>, scalars);
        const QString flag = CountryFlags::flagEmoji(code);
        QList<uint> got;
        // Comparing scalars rather than UTF-16 units lets the expected values be written as code
        // points.
        for (char32_t c : flag.toUcs4())
            got << uint(c);
        QCOMPARE(got, scalars);
        QVERIFY(flag.isValidUtf16());
    }
};

QTEST_GUILESS_MAIN(GeoRulesTest)
#include "GeoRulesTest.moc"
