/*
 * Runs the allow and deny lists against a fresh suite for each test and checks three things after
 * a change: the entries held in memory, the JSON rows stored under the list's key, and the lines
 * logged. Most tests follow one path: put a stored text, make DenyRules and then AllowRules on the
 * same suite, change a list, settle the queued writes, compare. The stored text has to be in place
 * before a list is made, because the list reads it while being constructed. Settling has to come
 * before the suite is read, because an edit shows in memory at once but is written later.
 */
#include "StoreFixture.h"
#include "Tarnwick/stores/AllowRules.h"
#include "Tarnwick/stores/DenyRules.h"
#include "shared/DefaultRules.h"
#include "tests/support/LogCapture.h"

#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <thread>

using namespace tw;
using namespace tw::app;
using tw::testsupport::LogCapture;

namespace {

/// The entries of a list as sorted "source:type:expression:title" lines ("D", "L", "M"); built-in ones only
/// when asked.
QStringList entries(const RulesBase& rules, bool withBuiltIns = false) {
    QStringList out;
    // The key is left out of the line and the item's own expression is printed, so a leading star
    // that the key lacks still shows: a stored "*dup.example" gives "L:domain:*dup.example:".
    for (const auto& [key, item] : rules.itemState()) {
        if (item.source == RuleSource::defaultItem && !withBuiltIns) continue;
        const char* source = item.source == RuleSource::defaultItem    ? "D:"
                             : item.source == RuleSource::localSetting ? "L:"
                                                                       : "M:";
        out << QString::fromStdString(source + std::string(rawValue(item.type)) + ":" + item.expression + ":" +
                                      item.title);
    }
    // Sorted so that the expected lists do not depend on the order in which the state is walked.
    out.sort();
    return out;
}

// Counts what entries() leaves out by default. A fall from 14 to 13 in the allow list shows that
// an entry of the same key took a built-in one's place.
int builtInCount(const RulesBase& rules) {
    int n = 0;
    for (const auto& [key, item] : rules.itemState())
        n += item.source == RuleSource::defaultItem;
    return n;
}

// Joins the members as plain text without escaping, so the arguments must hold no quote or
// backslash. A whole list needs the brackets and commas added by the caller.
std::string row(const char* domain, const char* type, bool managed, const char* title = "") {
    return std::string("{\"domain\":\"") + domain + "\",\"type\":\"" + type +
           "\",\"managed\":" + (managed ? "true" : "false") + ",\"title\":\"" + title + "\"}";
}

// With no title given the response carries none at all, which differs from an empty one; the merge
// turns it into an empty title.
RuleResponse console(const char* expression, const char* type = "domain", std::optional<std::string> title = {}) {
    return RuleResponse{expression, std::move(title), type};
}

// One scenario for mergeAndKeys(): the text stored first, the change made to the list, and what
// memory and suite must hold once the writes are settled.
struct MergeCase {
    const char* name;
    std::optional<std::string> stored; // the allow list's text before the store is made
    std::function<void(AllowRules&)> act;
    QStringList entries;             // the user's and the console's entries afterwards
    int builtIns;                    // how many built-in entries are left
    std::optional<QStringList> rows; // the stored rows afterwards; none: the stored text is untouched
};

// The cases pin the order of precedence within one key: the user's entry beats the console's
// whichever comes first, and either of them beats a built-in one. Both the data function and the
// test index this one static vector, so the positions agree.
const std::vector<MergeCase>& mergeCases() {
    static const std::vector<MergeCase> cases{
        {"a star twin of a user entry stays out",
         "[" + row("example.com", "domain", false) + "]",
         [](AllowRules& r) { r.addRule(RuleType::domain, "*example.com", ""); },
         {"L:domain:example.com:"},
         14,
         QStringList{"L:domain:example.com:"}},
        {"star-dot and plain domain are two keys",
         std::nullopt,
         [](AllowRules& r) {
             // Only the star is dropped for the key, not the dot: this entry is kept under
             // ".example.com" and the next under "example.com", so both stay.
             r.addRule(RuleType::domain, "*.example.com", "");
             r.addRule(RuleType::domain, "example.com", "");
         },
         {"L:domain:*.example.com:", "L:domain:example.com:"},
         14,
         QStringList{"L:domain:*.example.com:", "L:domain:example.com:"}},
        {"a user entry replaces a built-in one and is stored",
         std::nullopt,
         [](AllowRules& r) { r.addRule(RuleType::domain, "bit.ly", ""); },
         {"L:domain:bit.ly:"},
         13,
         QStringList{"L:domain:bit.ly:"}},
        {"removing it leaves no entry until the next load",
         std::nullopt,
         [](AllowRules& r) {
             r.addRule(RuleType::domain, "bit.ly", "");
             // The user's entry took the built-in one's place, so removing it leaves the key
             // empty: 14 built-in entries become 13 and stay 13.
             r.removeRule(RuleType::domain, "bit.ly");
         },
         {},
         13,
         QStringList{}},
        {"the next load brings the built-in entry back",
         std::nullopt,
         [](AllowRules& r) {
             r.addRule(RuleType::domain, "bit.ly", "");
             r.removeRule(RuleType::domain, "bit.ly");
             // Loading merges the built-in list in again. The key is free by now, so the count
             // returns to 14.
             r.load();
         },
         {},
         14,
         QStringList{}},
        {"a removal by the starred text finds the entry",
         std::nullopt,
         [](AllowRules& r) {
             // Both entries are kept under a key without the star. The removal has to drop the
             // star from its argument as well, for a process name as much as for a domain, or it
             // would find nothing.
             r.addRule(RuleType::domain, "*.wild.example", "");
             r.addRule(RuleType::macos, "*Tool", "");
             r.removeRule(RuleType::domain, "*.wild.example");
             r.removeRule(RuleType::macos, "*Tool");
         },
         {},
         14,
         QStringList{}},
        {"a managed entry never replaces the user's",
         "[" + row("x.example", "domain", false) + "]",
         [](AllowRules& r) { r.applyCloudRules({console("x.example", "domain", "Console")}, true); },
         {"L:domain:x.example:"},
         14,
         QStringList{"L:domain:x.example:"}},
        {"globals twice, then the device's list on top",
         std::nullopt,
         [](AllowRules& r) {
             // The flag decides what happens to earlier console entries: true drops them first,
             // false adds to them. So a.example and b.example go when c.example arrives, and
             // d.example then joins c.example.
             r.applyCloudRules({console("a.example"), console("b.example")}, true);
             r.applyCloudRules({console("c.example")}, true);
             r.applyCloudRules({console("d.example", "macos", "D")}, false);
         },
         {"M:domain:c.example:", "M:macos:d.example:D"},
         14,
         QStringList{"M:domain:c.example:", "M:macos:d.example:D"}},
        {"a console entry replaces a built-in one",
         std::nullopt,
         [](AllowRules& r) { r.applyCloudRules({console("t.co", "domain", "Short")}, true); },
         {"M:domain:t.co:Short"},
         13,
         QStringList{"M:domain:t.co:Short"}},
        {"an unknown type reads as unspecified, a missing title as empty",
         std::nullopt,
         [](AllowRules& r) { r.applyCloudRules({console("e.example", "windows")}, true); },
         {"M:unspecified:e.example:"},
         14,
         QStringList{"M:unspecified:e.example:"}},
        {"stored rows of one key: a user row read first wins",
         "[" + row("*dup.example", "domain", false) + "," + row("dup.example", "domain", true) + "]",
         [](AllowRules&) {},
         {"L:domain:*dup.example:"},
         14,
         QStringList{"L:domain:*dup.example:"}},
        {"stored rows of one key: a later user row replaces a managed one",
         "[" + row("dup.example", "domain", true) + "," + row("*dup.example", "domain", false) + "]",
         [](AllowRules&) {},
         {"L:domain:*dup.example:"},
         14,
         QStringList{"L:domain:*dup.example:"}},
        {"a stored row without a title is read with an empty one; the text stays",
         R"([{"domain":"kept.example","type":"domain","managed":false}])",
         [](AllowRules&) {},
         {"L:domain:kept.example:"},
         14,
         std::nullopt},
        {"the unreadable text is replaced once the list changes",
         R"([{"domain":"kept.example","type":"domain","managed":false})",
         [](AllowRules& r) { r.addRule(RuleType::domain, "new.example", ""); },
         {"L:domain:new.example:"},
         14,
         QStringList{"L:domain:new.example:"}},
        {"nothing stored is written as an empty list", std::nullopt, [](AllowRules&) {}, {}, 14, QStringList{}},
    };
    return cases;
}

} // namespace

// The fixture is made anew for every data row too, so no row sees what an earlier one stored.
class RulesStoresTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::SuiteFixture> m_f;

private slots:
    void init() { m_f = std::make_unique<test::SuiteFixture>(); }
    // Dropping the fixture settles the writes still queued while its temporary directory exists.
    void cleanup() { m_f.reset(); }

    void mergeAndKeys_data() {
        QTest::addColumn<int>("index");
        for (std::size_t i = 0; i < mergeCases().size(); ++i)
            QTest::newRow(mergeCases()[i].name) << int(i);
    }
    void mergeAndKeys() {
        QFETCH(int, index);
        const MergeCase& c = mergeCases()[std::size_t(index)];
        // A case without stored text leaves the key absent, which is not the same as an empty
        // list.
        if (c.stored) m_f->put("WhiteListPrefs", *c.stored);
        // The allow list refers to the deny list, so the deny list is declared first and is
        // destroyed last.
        DenyRules deny(m_f->suite);
        AllowRules allow(m_f->suite, deny);
        c.act(allow);
        // The change above has only queued its write; without this wait the suite could still hold
        // the earlier text.
        QVERIFY(m_f->settle());
        QCOMPARE(entries(allow), c.entries);
        QCOMPARE(builtInCount(allow), c.builtIns);
        if (c.rows) {
            QCOMPARE(test::storedRuleRows(*m_f->suite, "WhiteListPrefs"), *c.rows);
        } else {
            // Without expected rows the text must be what was put there, character for character:
            // reading a row that lacks its title is no reason to write the list again.
            QCOMPARE(m_f->text("WhiteListPrefs"), c.stored);
        }
    }

    void builtInListsAndKeys() {
        DenyRules deny(m_f->suite);
        AllowRules allow(m_f->suite, deny);
        QCOMPARE(allow.sharedDefaultsKey(), std::string("WhiteListPrefs"));
        QCOMPARE(deny.sharedDefaultsKey(), std::string("BlackListPrefs"));
        // Compares addresses: the allow list must refer to this very deny list, not to a copy that
        // would miss later changes.
        QCOMPARE(&allow.denyRules(), &deny);
        QCOMPARE(allow.defaultDomains(), defaultAllowDomains());
        QCOMPARE(deny.defaultApps(), defaultDenyApps());
        QCOMPARE(builtInCount(allow), 14);
        QCOMPARE(builtInCount(deny), 20);
        QVERIFY(deny.itemState().contains(RuleKey{RuleType::ios, "app.cobo.launcher"}));
        // Built-in entries are never written and never count as held.
        QVERIFY(m_f->settle());
        // An empty list, not "<absent>": the deny list has been written, but its 20 built-in
        // entries are left out of it.
        QCOMPARE(test::storedRuleRows(*m_f->suite, "BlackListPrefs"), QStringList{});
        // The entry is in the item state, yet contains() answers for the user's and the console's
        // entries alone.
        QVERIFY(!allow.contains(RuleType::domain, "bit.ly"));
        QVERIFY(!allow.isLocalItem(RuleType::domain, "bit.ly"));
    }

    // A list holds an entry when both the type and the text without its leading star match.
    // "*managed.example" therefore finds the plain entry, while "local.example" misses
    // "*.local.example" because the dot belongs to the key.
    void containsAndIsLocalItem() {
        m_f->put("BlackListPrefs", "[" + row("*.local.example", "domain", false) + "," +
                                       row("managed.example", "domain", true) + "," + row("Tool", "macos", false) +
                                       "]");
        DenyRules deny(m_f->suite);
        QVERIFY(deny.contains(RuleType::domain, ".local.example"));
        QVERIFY(deny.contains(RuleType::domain, "*.local.example"));
        QVERIFY(deny.contains(RuleType::domain, "*managed.example"));
        QVERIFY(deny.contains(RuleType::macos, "Tool"));
        QVERIFY(!deny.contains(RuleType::domain, "Tool"));
        QVERIFY(!deny.contains(RuleType::domain, "local.example"));
        QVERIFY(deny.isLocalItem(RuleType::domain, ".local.example"));
        QVERIFY(!deny.isLocalItem(RuleType::domain, "*.local.example")); // the key, exactly as given
        // Held, as checked above with a star, but it came from the console and so is not the
        // user's.
        QVERIFY(!deny.isLocalItem(RuleType::domain, "managed.example"));
    }

    // The user can remove only entries of their own. The three calls cover a console entry, a
    // built-in one and one that is not there; each is logged, and none sends a signal or alters
    // the stored text.
    void refusedRemovalChangesNothing() {
        m_f->put("WhiteListPrefs", "[" + row("managed.example", "domain", true) + "]");
        DenyRules deny(m_f->suite);
        AllowRules allow(m_f->suite, deny);
        const auto before = m_f->text("WhiteListPrefs");
        QSignalSpy changed(&allow, &RulesBase::itemStateChanged);
        LogCapture logs;
        allow.removeRule(RuleType::domain, "managed.example");
        allow.removeRule(RuleType::domain, "bit.ly");
        allow.removeRule(RuleType::domain, "absent.example");
        QCOMPARE(logs.count("Cannot delete rule"), 3);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(entries(allow), QStringList{"M:domain:managed.example:"});
        QCOMPARE(builtInCount(allow), 14);
        QCOMPARE(m_f->text("WhiteListPrefs"), before);
    }

    // Tells apart what a list logs on loading and whether it writes itself back. It writes when
    // nothing was stored or when merging changed the rows; text it cannot read is left alone until
    // the next change of the list.
    void storedListLogLines_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("written");
        // A null string stands for a key that is not there and an empty line for no message to
        // look for.
        QTest::newRow("absent") << QString() << "Error: No JSON Settings String returned under WhiteListPrefs" << true;
        QTest::newRow("not JSON") << "nonsense"
                                  << "Error decoding RulesBase json under WhiteListPrefs: " << false;
        QTest::newRow("not a list") << R"({"domain":"a","type":"domain"})"
                                    << "Error decoding RulesBase json under WhiteListPrefs: " << false;
        // A missing member has its default: the row reads as the list would write it.
        QTest::newRow("a row without managed")
            << R"([{"domain":"a","type":"domain","title":""}])" << QString() << false;
        QTest::newRow("a bare string among rows")
            << QString::fromStdString("[\"a.example\"," + row("b.example", "domain", false) + "]")
            << "Row 0 of WhiteListPrefs cannot be read (it is not an object): left out, kept as stored" << false;
        // A list the suite already holds is not written again.
        QTest::newRow("readable, empty") << "[]" << QString() << false;
        QTest::newRow("readable") << QString::fromStdString("[" + row("a.example", "domain", false) + "," +
                                                            row("b.example", "macos", true, "B") + "]")
                                  << QString() << false;
        // Both rows have the key "a.example", so only the user's row is left. The list now differs
        // from its stored text and is written back.
        QTest::newRow("readable, two rows of one key")
            << QString::fromStdString("[" + row("a.example", "domain", false) + "," +
                                      row("*a.example", "domain", true) + "]")
            << QString() << true;
    }
    void storedListLogLines() {
        QFETCH(QString, stored);
        QFETCH(QString, line);
        QFETCH(bool, written);
        // Gives the deny list a readable, empty start, so that what follows is about the allow
        // list.
        m_f->put("BlackListPrefs", "[]");
        if (!stored.isNull()) m_f->put("WhiteListPrefs", stored.toStdString());
        // Opened before the lists are made, because the lines looked for are logged while they
        // load.
        LogCapture logs;
        DenyRules deny(m_f->suite);
        AllowRules allow(m_f->suite, deny);
        QVERIFY(m_f->settle());
        if (!line.isEmpty()) QCOMPARE(logs.entries(line.toStdString()).size(), std::size_t(1));
        QCOMPARE(logs.contains("Agent: Settings Json Stored for WhiteListPrefs"), written);
        // Neither unreadable text nor text that already matches the list may be touched by loading
        // it.
        if (!stored.isNull() && !written) QCOMPARE(m_f->text("WhiteListPrefs"), stored.toStdString());
        if (written) QVERIFY(m_f->text("WhiteListPrefs") != stored.toStdString());
    }

    // A row that cannot be read costs that row only, whether the list is stored as its text or as an array
    // value; the row goes back into the suite as it was when the list is written.
    void damagedRowsStayAndTheRestIsRead() {
        const std::string good = "[" + row("mine.example", "domain", false) + "," + row("Tool", "macos", true) + "]";
        auto rows = nlohmann::json::parse(good);
        // The inserts turn [mine, Tool] into [7, mine, {"domain": 5}, Tool], so a damaged row
        // stands before each readable one and reading has to go on past both.
        rows.insert(rows.begin() + 1, nlohmann::json{{"domain", 5}});
        rows.insert(rows.begin(), 7);
        // The same four rows, once as JSON text and once as an array value.
        for (const auto& stored : {platform::PropertyValue(rows.dump()), *platform::PropertyValue::fromJson(rows)}) {
            m_f->put("BlackListPrefs", "[]");
            m_f->suite->set("WhiteListPrefs", stored);
            LogCapture logs;
            DenyRules deny(m_f->suite);
            AllowRules allow(m_f->suite, deny);
            QVERIFY(m_f->settle());
            QCOMPARE(entries(allow), (QStringList{"L:domain:mine.example:", "M:macos:Tool:"}));
            QCOMPARE(logs.startingWith("Row ").size(), std::size_t(2));
            // Loading skips the damaged rows without writing, so the value is still the one put
            // there, in the same form.
            QCOMPARE(m_f->suite->object("WhiteListPrefs"), std::optional<platform::PropertyValue>(stored));

            allow.addRule(RuleType::domain, "new.example", "");
            QVERIFY(m_f->settle());
            // Read as text in both rounds: a list that was stored as an array value is written
            // back as JSON text.
            const auto written = nlohmann::json::parse(m_f->text("WhiteListPrefs").value());
            // Two rows that could be read, the new one and the two damaged ones. Their order is
            // not checked.
            QCOMPARE(written.size(), std::size_t(5));
            for (const auto& damaged : {nlohmann::json(7), nlohmann::json{{"domain", 5}}})
                QVERIFY(std::find(written.begin(), written.end(), damaged) != written.end());
        }
    }

    void failedWriteIsAnErrorNotStored() {
        m_f->put("WhiteListPrefs", "[" + row("old.example", "domain", false) + "]");
        DenyRules deny(m_f->suite);
        AllowRules allow(m_f->suite, deny);
        // Comes after both lists are made, so that whatever they queue while loading is still
        // written and only the edit below fails.
        m_f->breakWrites();
        LogCapture logs;
        allow.addRule(RuleType::domain, "new.example", "");
        QVERIFY(allow.contains(RuleType::domain, "new.example")); // the screen shows the edit at once
        QVERIFY(m_f->settle());
        QVERIFY(logs.contains("Agent: Failed to store the list under WhiteListPrefs"));
        QCOMPARE(logs.entries("Agent: Failed to store").front().level, oslog::Level::error);
        QVERIFY(logs.startingWith("Agent: Settings Json Stored").empty());
        // The failed write leaves the earlier list whole in the suite, although memory already
        // holds the new entry.
        QCOMPARE(test::storedRuleRows(*m_f->suite, "WhiteListPrefs"), QStringList{"L:domain:old.example:"});
    }

    void storedTextIsPrettyPrintedRuleRows() {
        DenyRules deny(m_f->suite);
        deny.addRule(RuleType::domain, "*.ads.example", "");
        QVERIFY(m_f->settle());
        const auto text = m_f->text("BlackListPrefs").value_or("");
        // A line break inside the text shows that it is indented and not written on one line.
        QVERIFY2(text.find("\n") != std::string::npos, text.c_str());
        auto rows = nlohmann::json::parse(text);
        // One row only: the built-in deny entries are not written along with the user's.
        QCOMPARE(rows.size(), std::size_t(1));
        // Compared as a JSON object, so the order of the members does not matter, but a missing or
        // additional one does. The star is stored as typed.
        const nlohmann::json want = {
            {"domain", "*.ads.example"}, {"type", "domain"}, {"managed", false}, {"title", ""}};
        QVERIFY2(rows[0] == want, rows[0].dump().c_str());
    }

    // An empty message means that the text is accepted. The rows cover the syntax first and then
    // duplicates, which are looked up among the entries that validate() stores.
    void validate_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        const QString empty = "Empty domains or IP addresses not permitted";
        const QString only = "Only domains or IP addresses permitted";
        const QString wildcard = "Wildcards are only permitted as the first character";
        const QString duplicate = "Duplicate rules are not permitted";
        QTest::newRow("empty") << "" << empty;
        // Masks 0 to 32 pass and 33 to 40 fail, so the boundary itself is tested from both sides.
        for (int mask = 0; mask <= 40; ++mask)
            QTest::newRow(qPrintable(QString("mask /%1").arg(mask)))
                << QString("10.1.2.0/%1").arg(mask) << (mask <= 32 ? QString() : only);
        QTest::newRow("mask with a leading zero") << "10.1.2.0/08" << QString();
        QTest::newRow("octet above 255") << "10.1.256.0/24" << only;
        // A mask has at most two digits: "/08" passes above, while "/024" fails although its value
        // would be in range.
        QTest::newRow("three-digit mask") << "10.1.2.0/024" << only;
        QTest::newRow("non-ASCII digits") << QString::fromUtf8("١٠.1.2.0/8") << only;
        QTest::newRow("trailing newline") << "10.1.2.0/8\n" << QString();
        QTest::newRow("dotted address without mask") << "10.1.2.3" << QString();
        QTest::newRow("duplicate dotted address") << "10.9.9.9" << duplicate;
        QTest::newRow("IPv6 loopback") << "::1" << QString();
        QTest::newRow("IPv6 full") << "2001:0db8:0000:0000:0000:0000:0000:0001" << QString();
        QTest::newRow("IPv6 with IPv4 tail") << "::ffff:10.1.2.3" << QString();
        // Masks go with IPv4 only; an IPv6 address is accepted just on its own.
        QTest::newRow("IPv6 network") << "2001:db8::/32" << only;
        // The text has to be judged in full: cut at the NUL it would read as "::1", which is
        // accepted.
        QTest::newRow("IPv6 then NUL") << QString("::1") + QChar(0) + "/x" << only;
        QTest::newRow("backslash") << "a\\b.example" << only;
        QTest::newRow("space") << "a b.example" << only;
        // A lone star gets the general message, not the one about wildcards, because it is in the
        // permitted position but has no name after it.
        QTest::newRow("bare star") << "*" << only;
        QTest::newRow("leading star") << "*.fine.example" << QString();
        QTest::newRow("star inside") << "ex*ample.com" << wildcard;
        QTest::newRow("star at the end") << "example.*" << wildcard;
        QTest::newRow("star after a leading one") << "**example.com" << wildcard;
        QTest::newRow("duplicate typed plain") << "dup.example" << duplicate;
        QTest::newRow("duplicate typed with star") << "*dup.example" << duplicate;
        // The stored entry is "*wild.example". Its key has no star, so the plain name collides
        // with it.
        QTest::newRow("duplicate of a starred entry") << "wild.example" << duplicate;
        QTest::newRow("duplicate of a managed entry") << "managed.example" << duplicate;
        QTest::newRow("duplicate in capitals") << "Dup.Example" << duplicate;
        QTest::newRow("duplicate with spaces and a trailing dot") << " dup.example. " << duplicate;
        QTest::newRow("duplicate of an entry stored in capitals") << "legacy.example" << duplicate;
        // The stored entry is "xn--mnchen-3ya.example", so the typed name has to be converted to
        // its ASCII form before the comparison.
        QTest::newRow("duplicate of the ASCII form") << QString::fromUtf8("münchen.example") << duplicate;
        QTest::newRow("a name in another script") << QString::fromUtf8("köln.example") << QString();
        // One character over the limit of 63.
        QTest::newRow("over-long part") << QString(64, u'a') + ".example"
                                        << "Each part of a domain name can have at most 63 characters";
        // "Tool" is stored as a macOS process, and only domain entries count as duplicates of a
        // typed domain.
        QTest::newRow("process entry is no duplicate") << "Tool" << QString();
        // Accepted, since a user entry may take the place of a built-in one.
        QTest::newRow("built-in entry is no duplicate") << "bit.ly" << QString();
    }
    void validate() {
        QFETCH(QString, text);
        QFETCH(QString, message);
        // One entry for each way in which a typed name can collide, plus the process entry that
        // must not.
        m_f->put("WhiteListPrefs",
                 "[" + row("dup.example", "domain", false) + "," + row("*wild.example", "domain", false) + "," +
                     row("managed.example", "domain", true) + "," + row("10.9.9.9", "domain", false) + "," +
                     row("Tool", "macos", false) + "," + row("Legacy.Example", "domain", false) + "," +
                     row("xn--mnchen-3ya.example", "domain", false) + "]");
        DenyRules deny(m_f->suite);
        AllowRules allow(m_f->suite, deny);
        QCOMPARE(allow.validate(text), message);
    }

    // The stored names may have capitals while the typed one has none, so the comparison ignores
    // case. Checking after each change shows that validate() follows the current entries and not
    // those of an earlier moment.
    void aDuplicateInCapitalsIsFoundAfterEveryChange() {
        DenyRules deny(m_f->suite);
        QCOMPARE(deny.validate("old.example"), QString());
        // Entries arriving in capitals (from the console, or stored before names were kept in lower case).
        deny.applyCloudRules({console("Old.Example")}, false);
        QCOMPARE(deny.validate("old.example"), QStringLiteral("Duplicate rules are not permitted"));
        // An empty console list with the flag set removes the console's entries, which frees the
        // name again.
        deny.applyCloudRules({}, true);
        QCOMPARE(deny.validate("old.example"), QString());
        deny.addRule(RuleType::domain, "OLD.example", "");
        QCOMPARE(deny.validate(" old.example. "), QStringLiteral("Duplicate rules are not permitted"));
    }

    void oneSignalPerChangeOnTheMainThread() {
        DenyRules deny(m_f->suite);
        QSignalSpy changed(&deny, &RulesBase::itemStateChanged);
        QThread* emittedOn = nullptr;
        // A direct connection runs the lambda on the thread that emits. A queued one would run it
        // on the receiver's thread and so hide an emission from elsewhere.
        connect(
            &deny, &RulesBase::itemStateChanged, this, [&] { emittedOn = QThread::currentThread(); },
            Qt::DirectConnection);

        deny.addRule(RuleType::domain, "a.example", "");
        QCOMPARE(changed.count(), 1);
        // Neither this nor the reload changes an entry, so the count stays at 1.
        deny.addRule(RuleType::domain, "*a.example", ""); // same key as the user's entry
        deny.load();                                      // the same list again
        QCOMPARE(changed.count(), 1);
        deny.applyCloudRules({console("m.example")}, true);
        QCOMPARE(changed.count(), 2);

        // A worker posts its call; it runs, and announces, on the main thread.
        std::thread worker([&deny] {
            // Queued with the list as context object, so the call runs on the thread the list
            // lives on, once that thread's event loop turns.
            QMetaObject::invokeMethod(
                &deny, [&deny] { deny.removeRule(RuleType::domain, "a.example"); }, Qt::QueuedConnection);
        });
        // Shows only that the call has been posted. The removal happens while the next line runs
        // the event loop.
        worker.join();
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 3, 10000);
        QCOMPARE(emittedOn, QThread::currentThread());
        QVERIFY(!deny.contains(RuleType::domain, "a.example"));
    }
};

// Needs no display, but still provides the application object and event loop that the queued calls
// and settle() depend on.
QTEST_GUILESS_MAIN(RulesStoresTest)
#include "RulesStoresTest.moc"
