// What a typed domain or address entry becomes: names in any script in the ASCII form curl and the daemon use,
// shown as typed; what cannot be a host name refused with a reason a person can act on.

#include "Tarnwick/stores/DomainEntry.h"

#include <QTest>

using namespace tw::app;

// Checks the two directions of DomainEntry from tables of rows. fromTyped() turns typed text into
// an expression in ASCII form, a title that keeps the readable name where the two differ, and a
// refusal that is empty on success. shownForm() goes back from a stored expression and title to
// the text to display. Each test slot runs once for each row of its _data slot, and a row's name
// tells which case failed.
class DomainEntryTest : public QObject {
    Q_OBJECT

private slots:
    // In a row with a refusal, the expression and title columns are not compared, whatever they
    // hold; the refusal text is the whole expectation.
    void fromTyped_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expression");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("refusal");
        const QString munich = "xn--mnchen-3ya.example";
        const QString emptyPart = "Domain names cannot have an empty part between dots";
        const QString longPart = "Each part of a domain name can have at most 63 characters";
        const QString longName = "Domain names can have at most 253 characters";
        const QString invalid = "Not a valid domain name";
        // The longest part allowed; the rows on either side of the length limits are built from
        // it.
        const QString label63(63, u'a');

        QTest::newRow("Unicode") << QString::fromUtf8("münchen.example") << munich
                                 << QString::fromUtf8("münchen.example") << QString();
        // The title is the name in lower case, so it is the name as typed except for its capitals.
        QTest::newRow("Unicode in capitals")
            << QString::fromUtf8("MÜNCHEN.Example") << munich << QString::fromUtf8("münchen.example") << QString();
        // A plain u followed by U+0308 is composed into the single letter ü, so both ways of
        // typing the name give one expression and one title.
        QTest::newRow("Unicode, decomposed") << QString::fromUtf8("mu\u0308nchen.example") << munich
                                             << QString::fromUtf8("münchen.example") << QString();
        // The title stays empty when the typed text was ASCII already, since the expression says
        // the same.
        QTest::newRow("punycode typed") << munich << munich << QString() << QString();
        QTest::newRow("punycode in capitals") << "XN--MNCHEN-3YA.EXAMPLE" << munich << QString() << QString();
        // The star is not part of the name to convert: it is kept in front while the rest becomes
        // ASCII, and the title has it too.
        QTest::newRow("star and dot kept") << QString::fromUtf8("*.münchen.example") << "*." + munich
                                           << QString::fromUtf8("*.münchen.example") << QString();
        QTest::newRow("star kept") << QString::fromUtf8("*münchen.example") << "*" + munich
                                   << QString::fromUtf8("*münchen.example") << QString();
        // Older IDNA mappings turn ß into ss, which would give strasse.example, a different name
        // that someone else may own.
        QTest::newRow("sharp s is not made ss") << QString::fromUtf8("straße.example") << "xn--strae-oqa.example"
                                                << QString::fromUtf8("straße.example") << QString();
        // The ideographic full stop U+3002 counts as a dot: the first separates the parts and the
        // last is dropped as a trailing dot.
        QTest::newRow("ideographic full stops")
            << QString::fromUtf8("東京。jp。") << "xn--1lqs71d.jp" << QString::fromUtf8("東京.jp") << QString();
        // These letters map to plain ASCII ones, so nothing is left to encode and no title is
        // needed.
        QTest::newRow("full-width letters are plain ones")
            << QString::fromUtf8("ＥＸＡＭＰＬＥ.com") << "example.com" << QString() << QString();
        QTest::newRow("ASCII in capitals") << "Tokyo.Example"
                                           << "tokyo.example" << QString() << QString();
        QTest::newRow("surrounding white space") << "  news.example \t"
                                                 << "news.example" << QString() << QString();
        QTest::newRow("no-break spaces around")
            << QString::fromUtf8("\u00A0news.example\u00A0") << "news.example" << QString() << QString();
        QTest::newRow("one trailing dot") << "news.example."
                                          << "news.example" << QString() << QString();
        // White space goes first and then the dot; in the other order the dot would not be at the
        // end and would stay.
        QTest::newRow("trailing dot, then spaces") << " news.example. "
                                                   << "news.example" << QString() << QString();
        // Only one trailing dot is dropped. "news.example.." becomes "news.example.", whose last
        // part is empty, and is refused.
        QTest::newRow("two trailing dots") << "news.example.."
                                           << "news.example." << QString() << emptyPart;
        QTest::newRow("two dots inside") << "news..example"
                                         << "news..example" << QString() << emptyPart;
        QTest::newRow("leading dot") << ".news.example"
                                     << ".news.example" << QString() << emptyPart;
        // Hyphens in the third and fourth places are refused by strict IDNA checks, yet real host
        // names such as this one have them.
        QTest::newRow("hyphens where host names have them") << "r3---sn-4g5e.example-cdn.net"
                                                            << "r3---sn-4g5e.example-cdn.net" << QString() << QString();
        // Underscores are outside the classic host name rules but occur in DNS names, so they are
        // accepted.
        QTest::newRow("underscore") << "_dmarc.example"
                                    << "_dmarc.example" << QString() << QString();
        QTest::newRow("63-character part") << label63 + ".example" << label63 + ".example" << QString() << QString();
        QTest::newRow("64-character part") << label63 + "a.example" << QString() << QString() << longPart;
        // 58 letters and 5 ü make 63 characters as typed. In ASCII form "xn--", the 58 letters and
        // a hyphen already take 63, before the ü are encoded, so the limit has to be checked after
        // conversion too.
        QTest::newRow("63 characters, longer once converted")
            << QString(58, u'a') + QString(5, QChar(0xFC)) + ".example" << QString() << QString()
            << longPart + " in its ASCII form";
        // Three parts of 63, three dots and a part of 61 give 189 + 3 + 61 = 253. One more letter
        // makes the last part 62, still within its own limit, so the next row can fail only on the
        // length of the whole name.
        const QString name253 = label63 + "." + label63 + "." + label63 + "." + QString(61, u'b');
        QTest::newRow("253 characters") << name253 << name253 << QString() << QString();
        QTest::newRow("254 characters") << name253 + "b" << QString() << QString() << longName;
        // 254 characters as typed, but the trailing dot is dropped before the length is checked.
        QTest::newRow("253 characters and the trailing dot") << name253 + "." << name253 << QString() << QString();
        QTest::newRow("a character no host name holds")
            << "news!.example" << QString() << QString() << QString::fromUtf8("Domain names cannot include “!”");
        // A control character cannot be seen, so the refusal gives its code point where the row
        // above quotes the character.
        QTest::newRow("a control character")
            << "news\u0007.example" << QString() << QString() << "Domain names cannot include U+0007";
        // Inside a name, a no-break space gets the same refusal as an ordinary space; quoting it
        // would show the user only a blank.
        QTest::newRow("a no-break space inside") << QString::fromUtf8("news\u00A0x.example") << QString() << QString()
                                                 << "Only domains or IP addresses permitted";
        QTest::newRow("a disallowed character") << QString::fromUtf8("news\u2FF0x.example") << QString() << QString()
                                                << QString::fromUtf8("Domain names cannot include “\u2FF0”");
        QTest::newRow("broken punycode") << "xn--a.example" << QString() << QString()
                                         << QString::fromUtf8(
                                                "A part that begins with “xn--” must be a validly encoded name");
        // U+05D0 is a Hebrew letter, and one part may not mix the two directions in this way. No
        // single character is at fault, so the refusal is the general one.
        QTest::newRow("right-to-left mixed with left-to-right")
            << QString::fromUtf8("a\u05D0.example") << QString() << QString() << invalid;
        QTest::newRow("a leading combining mark")
            << QString::fromUtf8("\u0301news.example") << QString() << QString() << invalid;
        QTest::newRow("network, spaces around") << " 10.1.2.0/8 "
                                                << "10.1.2.0/8" << QString() << QString();
        QTest::newRow("IPv6 address, spaces around") << " 2001:db8::1\n"
                                                     << "2001:db8::1" << QString() << QString();
        // The trailing dot is dropped from an address as it is from a name, and no title is set.
        QTest::newRow("dotted address") << "10.1.2.3."
                                        << "10.1.2.3" << QString() << QString();
        QTest::newRow("only spaces") << "   " << QString() << QString()
                                     << "Empty domains or IP addresses not permitted";
        // Dropping the trailing dot leaves nothing, so this counts as empty and not as a name with
        // an empty part.
        QTest::newRow("only a dot") << "." << QString() << QString() << "Empty domains or IP addresses not permitted";
        QTest::newRow("a space inside") << "news example" << QString() << QString()
                                        << "Only domains or IP addresses permitted";
        // The star is refused by its position, with a message of its own, before or instead of any
        // complaint about the name's characters.
        QTest::newRow("star inside a Unicode name") << QString::fromUtf8("mün*chen.example") << QString() << QString()
                                                    << "Wildcards are only permitted as the first character";
    }
    void fromTyped() {
        QFETCH(QString, typed);
        QFETCH(QString, expression);
        QFETCH(QString, title);
        QFETCH(QString, refusal);
        const DomainEntry entry = DomainEntry::fromTyped(typed);
        // Compared first, so that an unexpected refusal is reported by its text and not as a wrong
        // expression.
        QCOMPARE(entry.refusal, refusal);
        if (!refusal.isEmpty()) return;
        QCOMPARE(entry.expression, expression);
        QCOMPARE(entry.title, title);
    }

    // The title is shown only when it is another way to write the expression; otherwise the
    // expression is shown.
    void shownForm_data() {
        QTest::addColumn<QString>("expression");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("shown");
        QTest::newRow("no title") << "news.example" << QString() << "news.example";
        QTest::newRow("the name typed") << "xn--mnchen-3ya.example" << QString::fromUtf8("münchen.example")
                                        << QString::fromUtf8("münchen.example");
        QTest::newRow("star entry") << "*.xn--mnchen-3ya.example" << QString::fromUtf8("*.münchen.example")
                                    << QString::fromUtf8("*.münchen.example");
        // A title can also be free text from a console. It does not convert to the expression, so
        // showing it would hide which name the rule covers.
        QTest::newRow("a console's description") << "xn--mnchen-3ya.example"
                                                 << "Munich office"
                                                 << "xn--mnchen-3ya.example";
        // This title is a valid name, but it converts to a different expression, so being a name
        // is not enough.
        QTest::newRow("another name") << "xn--mnchen-3ya.example" << QString::fromUtf8("köln.example")
                                      << "xn--mnchen-3ya.example";
        QTest::newRow("an address") << "10.1.2.0/8"
                                    << "10.1.2.0/8"
                                    << "10.1.2.0/8";
    }
    // shownForm() takes UTF-8 strings, so the columns are converted on the way in, and the result
    // is compared as a QString.
    void shownForm() {
        QFETCH(QString, expression);
        QFETCH(QString, title);
        QFETCH(QString, shown);
        QCOMPARE(DomainEntry::shownForm(expression.toStdString(), title.toStdString()), shown);
    }
};

// No window is needed, so the tables run under a plain QCoreApplication.
QTEST_GUILESS_MAIN(DomainEntryTest)
#include "DomainEntryTest.moc"
