/*
 * Drives WebViewModel over real allow, deny and restriction stores that share one defaults suite.
 * A test seeds the suite with JSON rows where it needs them, then builds the stores and the model,
 * then acts through the model or straight on a store. Changes made in a store must show up in the
 * model's rows and signals. Rules added through the model must land in the list of the open
 * dialog, cause one push and, after settle(), be found in the suite. Seeding comes before the
 * stores are built, and the deny store before the allow store, which takes it as an argument.
 */
#include "Tarnwick/stores/WebViewModel.h"
#include "StoreFixture.h"
#include "Tarnwick/common/SharedDefaultsSync.h"

#include <QSignalSpy>
#include <QTest>

using namespace tw;
using namespace tw::app;
using Visible = WebViewModel::WebDialogVisible;
using Target = WebViewModel::WebDialogTarget;

namespace {

// The parts are joined without JSON escaping, so callers must pass text free of quotes and
// backslashes. UTF-8 bytes go through unchanged.
std::string row(const std::string& domain, const char* type, bool managed) {
    return "{\"domain\":\"" + domain + "\",\"type\":\"" + type + "\",\"managed\":" + (managed ? "true" : "false") +
           ",\"title\":\"\"}";
}

/// Rows as "value" or "value (locked)".
QStringList shown(const WebDataModel& model) {
    QStringList out;
    // Keeps the model's own order, so comparing with a literal list checks the sorting as well as
    // the contents.
    for (const auto& r : model.rows())
        out << (r.isLocked ? r.value + " (locked)" : r.value);
    return out;
}

/// The stores of one suite and a model over them that counts its pushes.
struct Screen {
    // The push callback holds this, so a Screen has to stay where it was built for as long as its
    // model lives.
    explicit Screen(const test::SuiteFixture& f)
        : deny(f.suite), allow(f.suite, deny), restrictions(f.suite),
          model(allow, deny, restrictions, [this] { ++pushes; }) {}
    // Members are built in the order declared here: deny before allow, which refers to it, and
    // pushes before the model whose callback counts in it. The model comes last and is therefore
    // destroyed first, while the stores it refers to still exist.
    DenyRules deny;
    AllowRules allow;
    RestrictionSettings restrictions;
    int pushes = 0;
    WebViewModel model;
};

} // namespace

// Qt Test runs the private slots as tests; a slot whose name ends in _data supplies the rows for
// the test of the same name.
class WebViewModelTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::SuiteFixture> m_f;

private slots:
    // Runs before each test function and again before each data row, so no row sees rules left by
    // another.
    void init() { m_f = std::make_unique<test::SuiteFixture>(); }
    void cleanup() { m_f.reset(); }

    void rowsOfTheFourLists() {
        // The "other" row has a type that is neither domain nor macos, and must turn up in neither
        // allow list.
        m_f->put("WhiteListPrefs", "[" + row("user.example", "domain", false) + "," +
                                       row("managed.example", "domain", true) + "," + row("*", "domain", false) + "," +
                                       row("Tool", "macos", false) + "," + row("Console", "macos", true) + "," +
                                       row("other", "unspecified", false) + "]");
        m_f->put("BlackListPrefs",
                 "[" + row("ads.example", "domain", false) + "," + row("phone.app", "ios", true) + "]");
        Screen s(*m_f);
        // "*" was seeded with managed false and is still expected locked, so the lock does not
        // depend on the managed flag alone.
        QCOMPARE(shown(*s.model.allowedDomainRows()),
                 (QStringList{"* (locked)", "managed.example (locked)", "user.example"}));
        QCOMPARE(shown(*s.model.allowedProcessRows()), (QStringList{"Console (locked)", "Tool"}));
        // Built-in entries and entries for phones appear in no list.
        QCOMPARE(shown(*s.model.blockedDomainRows()), QStringList{"ads.example"});
        QCOMPARE(shown(*s.model.blockedProcessRows()), QStringList{});
    }

    void rowsAreInCodePointOrder() {
        // Seeded in exactly the reverse of the expected order, so rows left in stored order would
        // fail.
        const std::string values[] = {"\xF0\x9D\x92\x9C.example", // U+1D49C, a surrogate pair in UTF-16
                                      "\xEF\xBF\xAE.example",     // U+FFEE
                                      "\xC3\xA4.example",         // U+00E4
                                      "alpha.example",
                                      "Zeta.example",
                                      "*.wild.example"};
        std::string rows;
        for (const auto& v : values)
            rows += (rows.empty() ? "" : ",") + row(v, "domain", false);
        m_f->put("BlackListPrefs", "[" + rows + "]");
        Screen s(*m_f);
        // The last two names tell code point order from UTF-16 order. U+1D49C starts with the unit
        // D835, which is below FFEE, so comparing QString units would put it before U+FFEE. By
        // code point 1D49C is the larger and comes last. Case is not folded either: "Z" (5A)
        // precedes "a" (61).
        QCOMPARE(
            shown(*s.model.blockedDomainRows()),
            (QStringList{"*.wild.example", "Zeta.example", "alpha.example", QString::fromUtf8("\xC3\xA4.example"),
                         QString::fromUtf8("\xEF\xBF\xAE.example"), QString::fromUtf8("\xF0\x9D\x92\x9C.example")}));
    }

    void aBuiltInDomainIsShownOnceTheUserAddsIt() {
        Screen s(*m_f);
        QVERIFY(!shown(*s.model.allowedDomainRows()).contains("bit.ly"));
        s.model.openDialog(Visible::Allow, Target::Domain);
        s.model.addRule("bit.ly");
        // The built-in entry does not make the new one a duplicate, and the row is unlocked
        // because the user added it.
        QCOMPARE(shown(*s.model.allowedDomainRows()), QStringList{"bit.ly"});
    }

    void changesArriveAsInsertionsAndRemovals() {
        m_f->put("BlackListPrefs",
                 "[" + row("b.example", "domain", false) + "," + row("d.example", "domain", false) + "]");
        Screen s(*m_f);
        auto* rows = s.model.blockedDomainRows();
        QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(rows, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(rows, &QAbstractItemModel::modelReset);
        // The rows are b and d, so c belongs at index 1. Argument 1 of rowsInserted and
        // rowsRemoved is the first row affected; argument 0 is the parent.
        s.deny.addRule(RuleType::domain, "c.example", "");
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(inserted.at(0).at(1).toInt(), 1); // between b and d
        s.deny.removeRule(RuleType::domain, "b.example");
        QCOMPARE(removed.count(), 1);
        QCOMPARE(removed.at(0).at(1).toInt(), 0);
        s.deny.applyCloudRules({RuleResponse{"d.example", std::nullopt, "domain"}, RuleResponse{"*", {}, "domain"}},
                               true); // d stays the user's; "*" comes in locked
        QCOMPARE(shown(*rows), (QStringList{"* (locked)", "c.example", "d.example"}));
        // The count is cumulative: one insertion for c and one for "*". Taking d out and putting
        // it back would make it three.
        QCOMPARE(inserted.count(), 2);
        // Views keep their selection and scroll position only if rows move in and out singly, so a
        // reset with the right final contents would still be wrong.
        QCOMPARE(changed.count(), 0);
        QCOMPARE(reset.count(), 0);
        QCOMPARE(rows->data(rows->index(0), WebDataModel::IsLockedRole).toBool(), true);
        QCOMPARE(rows->data(rows->index(1), WebDataModel::ValueRole).toString(), QString("c.example"));
    }

    void dialogState() {
        Screen s(*m_f);
        QCOMPARE(s.model.dialogVisibleType(), Visible::None);
        // With no dialog open the target still has a value, so it means nothing without the
        // visible type.
        QCOMPARE(s.model.dialogVisibleTarget(), Target::Process);
        s.model.openDialog(Visible::Deny, Target::Domain);
        QCOMPARE(s.model.dialogVisibleType(), Visible::Deny);
        QCOMPARE(s.model.dialogVisibleTarget(), Target::Domain);
        QVERIFY(s.model.showingDomainDialog() && !s.model.showingProcessDialog());
        // Opening a second dialog replaces the first; no closeDialog() is needed in between.
        s.model.openDialog(Visible::Allow, Target::Process);
        QVERIFY(!s.model.showingDomainDialog() && s.model.showingProcessDialog());
        s.model.closeDialog();
        QCOMPARE(s.model.dialogVisibleType(), Visible::None);
        QCOMPARE(s.model.dialogVisibleTarget(), Target::Process); // kept
        // The target is still Process here, so showingProcessDialog() has to look at the visible
        // type too.
        QVERIFY(!s.model.showingDomainDialog() && !s.model.showingProcessDialog());
    }

    void addRuleGoesToTheOpenDialogsListAndIsPushedOnce() {
        Screen s(*m_f);
        // Without an open dialog there is no list to add to, so the text is dropped and nothing is
        // pushed.
        s.model.addRule("nothing-open.example");
        QCOMPARE(s.pushes, 0);
        QVERIFY(!s.allow.contains(RuleType::domain, "nothing-open.example"));
        QVERIFY(!s.deny.contains(RuleType::domain, "nothing-open.example"));

        s.model.openDialog(Visible::Deny, Target::Process);
        s.model.addRule("Tracker");
        QCOMPARE(s.pushes, 1);
        // The dialog decides both parts of the rule: Deny picks the store, and Process becomes the
        // type macos.
        QVERIFY(s.deny.isLocalItem(RuleType::macos, "Tracker"));
        // A successful add closes the dialog, which is why each further add in these tests opens
        // one first.
        QCOMPARE(s.model.dialogVisibleType(), Visible::None);
        QVERIFY(m_f->settle());
        QCOMPARE(test::storedRuleRows(*m_f->suite, "BlackListPrefs"), QStringList{"L:macos:Tracker:"});

        s.model.openDialog(Visible::Allow, Target::Domain);
        s.model.addRule("*.good.example");
        QCOMPARE(s.pushes, 2);
        // Only the star is dropped from "*.good.example"; the dot after it stays part of the
        // stored value.
        QVERIFY(s.allow.isLocalItem(RuleType::domain, ".good.example"));
    }

    void aNameInAnyScriptIsKeptInAsciiAndShownAsTyped() {
        m_f->put("BlackListPrefs", "[" + row("lima.example", "domain", false) + "," +
                                       row("nord.example", "domain", false) + "," +
                                       row("xylo.example", "domain", false) + "]");
        const QString munich = QString::fromUtf8("münchen.example");
        {
            // This scope ends the first Screen, so the one built after it can know the rule only
            // from the suite.
            Screen s(*m_f);
            s.model.openDialog(Visible::Deny, Target::Domain);
            // An empty message means accepted. The outer spaces, the capitals and the final full
            // stop are all removed before the name is turned into ASCII.
            QCOMPARE(s.model.validateDomain(QString::fromUtf8("  München.Example. ")), QString());
            s.model.addRule(QString::fromUtf8("  München.Example. "));
            QCOMPARE(s.pushes, 1);
            QVERIFY(m_f->settle());
            // The value is the ASCII form and the last field keeps the cleaned name as typed.
            // These rows stand in ASCII order, with "xn--" between "nord" and "xylo"; the model
            // below orders by the displayed name instead.
            QCOMPARE(test::storedRuleRows(*m_f->suite, "BlackListPrefs"),
                     (QStringList{"L:domain:lima.example:", "L:domain:nord.example:",
                                  "L:domain:xn--mnchen-3ya.example:" + munich, "L:domain:xylo.example:"}));

            // Every spelling of the name is the entry already listed; the allow list may not take it.
            s.model.openDialog(Visible::Deny, Target::Domain);
            for (const QString& typed : {QStringLiteral("xn--mnchen-3ya.example"), QString::fromUtf8("MÜNCHEN.example"),
                                         QString::fromUtf8("*münchen.example")})
                QCOMPARE(s.model.validateDomain(typed), QStringLiteral("Duplicate rules are not permitted"));
            s.model.openDialog(Visible::Allow, Target::Domain);
            QCOMPARE(s.model.validateDomain(munich), QStringLiteral("Domain cannot match a rule in the deny list."));

            // A text with no ASCII form is not added, whoever calls.
            s.model.addRule(QString(64, u'a') + ".example");
            QCOMPARE(s.pushes, 1);
            QCOMPARE(s.model.dialogVisibleType(), Visible::Allow);
        }
        // Read back from the suite (as after the daemon sent it back), the row still shows the name as typed,
        // among the names it reads like.
        Screen s(*m_f);
        const auto rows = s.model.blockedDomainRows()->rows();
        QStringList values, displayed;
        for (const auto& r : rows) {
            values << r.value;
            displayed << r.displayValue;
        }
        // "münchen" sorts between "lima" and "nord" by its displayed name, while its value,
        // checked next, would sort after "nord".
        QCOMPARE(displayed, (QStringList{"lima.example", munich, "nord.example", "xylo.example"}));
        QCOMPARE(values, (QStringList{"lima.example", "xn--mnchen-3ya.example", "nord.example", "xylo.example"}));
        auto* model = s.model.blockedDomainRows();
        QCOMPARE(model->data(model->index(1), Qt::DisplayRole).toString(), munich);
    }

    void theAppsClientIsTheDefaultPush() {
        int pushed = 0;
        tw::app::installSharedDefaultsUpdater([&] { ++pushed; });
        DenyRules deny(m_f->suite);
        AllowRules allow(m_f->suite, deny);
        RestrictionSettings restrictions(m_f->suite);
        // No fourth argument here, so pushes go to the updater installed above.
        WebViewModel model(allow, deny, restrictions);
        model.openDialog(Visible::Deny, Target::Domain);
        model.addRule("x.example");
        // Taken out before the comparison, because a failing QCOMPARE returns at once and would
        // leave an updater holding a reference to a dead local.
        tw::app::installSharedDefaultsUpdater({});
        QCOMPARE(pushed, 1);
    }

    void validateDomain_data() {
        QTest::addColumn<int>("dialog");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        const int none = int(Visible::None), allow = int(Visible::Allow), deny = int(Visible::Deny);
        const QString denied = "Domain cannot match a rule in the deny list.";
        // Empty text gives no message here but does in the deny dialog below, so with no dialog
        // open nothing is checked.
        QTest::newRow("no dialog") << none << "" << QString();
        QTest::newRow("allow: a user deny entry") << allow << "blocked.example" << denied;
        QTest::newRow("allow: typed with a star") << allow << "*blocked.example" << denied;
        QTest::newRow("allow: a managed deny entry") << allow << "managed.example" << denied;
        QTest::newRow("allow: a built-in deny entry does not count") << allow << "app.cobo.launcher" << QString();
        // This text matches no deny entry, so it gets past that check and fails the allow list's
        // own.
        QTest::newRow("allow: then the allow list's checks") << allow << "a b"
                                                             << "Only domains or IP addresses permitted";
        QTest::newRow("allow: duplicate of the allow list") << allow << "allowed.example"
                                                            << "Duplicate rules are not permitted";
        QTest::newRow("deny: the deny list's checks") << deny << "blocked.example"
                                                      << "Duplicate rules are not permitted";
        QTest::newRow("deny: empty") << deny << ""
                                     << "Empty domains or IP addresses not permitted";
        // The rule works one way only: an allowed domain may be denied, but a denied one may not
        // be allowed.
        QTest::newRow("deny: an allowed domain may be denied") << deny << "allowed.example" << QString();
    }
    void validateDomain() {
        QFETCH(int, dialog);
        QFETCH(QString, text);
        QFETCH(QString, message);
        m_f->put("BlackListPrefs",
                 "[" + row("blocked.example", "domain", false) + "," + row("managed.example", "domain", true) + "]");
        m_f->put("WhiteListPrefs", "[" + row("allowed.example", "domain", false) + "]");
        Screen s(*m_f);
        // The "no dialog" row leaves the model untouched, which tests its initial state rather
        // than a closed dialog.
        if (dialog != int(Visible::None)) s.model.openDialog(Visible(dialog), Target::Domain);
        QCOMPARE(s.model.validateDomain(text), message);
    }

    void validateProcess_data() {
        QTest::addColumn<int>("dialog");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        const int none = int(Visible::None), allow = int(Visible::Allow), deny = int(Visible::Deny);
        const QString length = "Please enter at least 3 characters";
        const QString special = "Process name cannot include special characters";
        const QString denied = "Process cannot match a rule in the deny list.";
        // One character would be too short in either dialog.
        QTest::newRow("no dialog") << none << "a" << QString();
        QTest::newRow("three permitted characters") << allow << "abc" << QString();
        QTest::newRow("space and full stop") << deny << "My App 2.0" << QString();
        QTest::newRow("two characters") << allow << "ab" << length;
        QTest::newRow("two accented characters") << allow << QString::fromUtf8("éé") << length;
        // Each letter is an "e" plus a combining accent: four UTF-16 units but two characters.
        // Counting units would let it past the length check.
        QTest::newRow("two decomposed accented characters") << allow << QString::fromUtf8("e\u0301e\u0301") << length;
        // Long enough, so the check for permitted characters is reached, and accented letters fail
        // it.
        QTest::newRow("three accented characters") << allow << QString::fromUtf8("ééé") << special;
        // Linux names programs so.
        QTest::newRow("hyphen") << deny << "firefox-esr" << QString();
        QTest::newRow("hyphens") << deny << "gnome-shell-calendar-server" << QString();
        QTest::newRow("underscore") << deny << "python3_x" << QString();
        QTest::newRow("plus") << allow << "g++" << QString();
        QTest::newRow("two characters with a hyphen") << deny << "a-" << length;
        QTest::newRow("slash") << deny << "bin/evil" << special;
        QTest::newRow("at sign") << deny << "user@host" << special;
        QTest::newRow("colon") << deny << "a:b" << special;
        QTest::newRow("tab") << deny << "a\tb" << special;
        // "Xy" is both too short and denied; the message shows which check comes first.
        QTest::newRow("deny match before length") << allow << "Xy" << denied;
        QTest::newRow("deny match before special characters") << allow << "Bad/Tool" << denied;
        QTest::newRow("duplicate in the allow list") << allow << "Helper"
                                                     << "Duplicate rules are not permitted";
        // The text is in the deny list, yet the deny dialog reports its slash, since there the
        // characters are checked before duplicates.
        QTest::newRow("deny dialog: special characters before duplicates") << deny << "Bad/Tool" << special;
        QTest::newRow("deny dialog: a duplicate with a hyphen") << deny << "Bad-Tool"
                                                                << "Duplicate rules are not permitted";
        QTest::newRow("deny dialog: duplicate") << deny << "Blocker"
                                                << "Duplicate rules are not permitted";
        // Matching goes by type as well as text: the deny entry is a domain, so it does not stop a
        // process of that name.
        QTest::newRow("a deny domain is no process") << allow << "blocked.example" << QString();
    }
    void validateProcess() {
        QFETCH(int, dialog);
        QFETCH(QString, text);
        QFETCH(QString, message);
        // Written straight into the suite, so the list can hold names such as "Xy" and "Bad/Tool"
        // that validation would refuse.
        m_f->put("BlackListPrefs", "[" + row("Xy", "macos", false) + "," + row("Bad/Tool", "macos", true) + "," +
                                       row("Bad-Tool", "macos", false) + "," + row("Blocker", "macos", false) + "," +
                                       row("blocked.example", "domain", false) + "]");
        m_f->put("WhiteListPrefs", "[" + row("Helper", "macos", false) + "]");
        Screen s(*m_f);
        if (dialog != int(Visible::None)) s.model.openDialog(Visible(dialog), Target::Process);
        QCOMPARE(s.model.validateProcess(text), message);
    }

    void restrictionsFollowTheStore() {
        Screen s(*m_f);
        QSignalSpy changed(&s.model, &WebViewModel::restrictionsChanged);
        QVERIFY(!s.model.restrictions());
        // Only the third flag is set, and it must come back as allowLock in both forms the model
        // offers.
        s.restrictions.applyCloud(Restrictions{false, false, true, false});
        // The signal may arrive later than the call, so the test runs the event loop for up to ten
        // seconds before reading the flags.
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 10000);
        QVERIFY(s.model.restrictions()->allowLock);
        QCOMPARE(s.model.restrictionsValue().value<RestrictionFlags>().allowLock, true);
    }
};

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(WebViewModelTest)
#include "WebViewModelTest.moc"
