// The log store under a systemd-journald of the test's own: which entries it keeps and how it writes them.

#include "Tarnwick/common/LogStore.h"
#include "platform/oslog/OSLog.h"
#include "shared/SharedDefaults.h"
#include "tests/Tarnwick/common/PrivateJournal.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
#include <ctime>

using tw::app::LogStore;

namespace {

constexpr const char* kBase = "com.tarnwick.macos.agent";
// Set once in main before the tests run. When it holds a reason, the test that needs a real
// journal skips itself and shows that reason.
std::optional<std::string> g_noJournal;

/// Fetches until the store holds `count` lines (the journal files entries a moment after they are written).
bool fetchUntil(LogStore& store, int count) {
    // Pauses add up to about four seconds over 200 attempts, but a single fetch that does not
    // finish within ten seconds ends the loop at once. More lines than asked for also count as
    // success, so callers compare the exact number themselves.
    for (int attempt = 0; attempt < 200; ++attempt) {
        // The spy is connected before the fetch starts. wait() counts only signals that arrive
        // while it is waiting, so this relies on fetchFinished coming from the event loop and not
        // from inside fetchEntries().
        QSignalSpy done(&store, &LogStore::fetchFinished);
        store.fetchEntries();
        if (!done.wait(10000)) return false;
        if (store.entries().size() >= count) return true;
        QTest::qWait(20);
    }
    return false;
}

} // namespace

class LogStoreTest : public QObject {
    Q_OBJECT

private slots:
    // The identifier is set before any store exists, because the default-constructed store below
    // is expected to list it and its two suffixed forms as its subsystems.
    void initTestCase() { tw::setMainBundleIdentifier(kBase); }

    void keepsThisProcessesLinesOfItsThreeSubsystems() {
        if (g_noJournal) QSKIP(g_noJournal->c_str());
        QCOMPARE(tw::oslog::destination(), tw::oslog::Destination::journal);
        tw::oslog::Logger(kBase, "default").info("the app's line");
        // This name begins with the full ".filter" subsystem, so a store that matched by prefix
        // instead of by whole name would return a fourth line.
        tw::oslog::Logger(std::string(kBase) + ".filterx", "default").info("a longer subsystem: not kept");
        tw::oslog::Logger("org.example.other", "default").info("another subsystem: not kept");
        tw::oslog::Logger(std::string(kBase) + ".filter", "net").info("the extension's name");
        tw::oslog::Logger(std::string(kBase) + ".helper", "").info("no category");
        // Another process with the app's subsystem: not this process's.
        QCOMPARE(std::system(("printf 'MESSAGE=from elsewhere\\nSUBSYSTEM=" + std::string(kBase) +
                              "\\nCATEGORY=default\\n' | logger --journald")
                                 .c_str()),
                 0);

        LogStore store;
        QCOMPARE(store.subsystems(),
                 (std::vector<std::string>{kBase, std::string(kBase) + ".filter", std::string(kBase) + ".helper"}));
        QVERIFY2(fetchUntil(store, 3), "the journal did not give the lines back");
        QTest::qWait(200); // what else was filed meanwhile would show now
        // This fetch is satisfied by three or more lines, so an unwanted one does not fail here;
        // the exact count two lines below catches it.
        QVERIFY(fetchUntil(store, 3));
        const QStringList lines = store.entries();
        QCOMPARE(lines.size(), 3);
        // The last alternative in the category group is empty, which lets the line logged without
        // a category match as "[]".
        const QRegularExpression form(R"(^\[[^\]]+\] \[(default|net|)\] .+$)");
        for (const auto& line : lines)
            QVERIFY2(form.match(line).hasMatch(), qPrintable(line));
        // The kept lines are the first, fourth and fifth ones logged above, and they must come
        // back in that order.
        QVERIFY(lines[0].endsWith("] [default] the app's line"));
        QVERIFY(lines[1].endsWith("] [net] the extension's name"));
        QVERIFY(lines[2].endsWith("] [] no category"));

        // Again without new lines: the same.
        QVERIFY(fetchUntil(store, 3));
        // A repeated fetch must replace the lines or add only new ones; appending the same three
        // again would give six.
        QCOMPARE(store.entries(), lines);
    }

    void linesHaveTheDateCategoryAndMessage() {
        // 2027-01-15 08:00:00 UTC (the test runs in UTC).
        const tw::oslog::LogRecord record{1800000000.0, kBase, "default", "Tarnwick Started..."};
        // The locale is passed in so that the result does not depend on the machine's settings.
        // The narrow no-break space in the expected text is turned into a plain one, so the
        // formatted line must have a plain space before AM.
        QCOMPARE(LogStore::formatLine(record, QLocale(QLocale::English, QLocale::UnitedStates)),
                 QString("[1/15/27 8:00:00\u202fAM] [default] Tarnwick Started...").replace("\u202f", " "));
    }

    void aFailedReadKeepsTheLines() {
        int calls = 0;
        LogStore store(
            [&calls](const std::vector<std::string>&) -> tw::Expected<std::vector<tw::oslog::LogRecord>, std::string> {
                // The first read succeeds and each later one fails. The fetchUntil call below
                // needs just one fetch to see its line, which leaves the failure for the explicit
                // fetch after it.
                if (calls++ == 0) return std::vector<tw::oslog::LogRecord>{{1, kBase, "default", "kept"}};
                return tw::unexpected(std::string("The log store cannot be opened: Permission denied"));
            },
            kBase);
        QVERIFY(fetchUntil(store, 1));
        std::vector<tw::oslog::Entry> logged;
        // Observing starts after the successful fetch, so only what the failing one logs is
        // collected. The lambda writes into a local vector, so the observer has to be removed
        // before that vector goes away.
        const int token = tw::oslog::addObserver([&logged](const tw::oslog::Entry& e) { logged.push_back(e); });
        QSignalSpy done(&store, &LogStore::fetchFinished);
        store.fetchEntries();
        QVERIFY(done.wait(10000));
        tw::oslog::removeObserver(token);
        QCOMPARE(store.entries().size(), 1);
        QVERIFY(store.entries()[0].endsWith("kept"));
        // One failed read logs exactly one entry, at error level, with the reader's message
        // unaltered.
        QCOMPARE(logged.size(), size_t(1));
        QCOMPARE(logged[0].level, tw::oslog::Level::error);
        QCOMPARE(QString::fromStdString(logged[0].message),
                 QString("The log store cannot be opened: Permission denied"));
    }

    void anEmptyLogSaysWhy_data() {
        QTest::addColumn<bool>("forced");
        QTest::addColumn<int>("records"); // -1: the read fails
        QTest::addColumn<QString>("says");
        QTest::newRow("on stderr by choice") << true << 0 << "TARNWICK_LOG_STDERR is set";
        QTest::newRow("journal, nothing yet") << false << 0 << "Nothing has been logged yet.";
        QTest::newRow("journal unreadable") << false << -1
                                            << "The log could not be read: The log store cannot be "
                                               "opened: Permission denied";
        // With lines to show the text must be empty even on a machine without a journal, because
        // the override further down applies only when records is 0 or less.
        QTest::newRow("lines to show") << false << 2 << "";
    }
    void anEmptyLogSaysWhy() {
        QFETCH(bool, forced);
        QFETCH(int, records);
        QFETCH(QString, says);
        tw::oslog::forceStderr(forced);
        // The stderr switch outlives this function, and a failing check returns early, so a
        // destructor resets it before the next row runs on either path.
        struct Restore {
            ~Restore() { tw::oslog::forceStderr(false); }
        } restore;
        LogStore store(
            [records](const std::vector<std::string>&) -> tw::Expected<std::vector<tw::oslog::LogRecord>, std::string> {
                if (records < 0)
                    return tw::unexpected(std::string("The log store cannot be opened: Permission denied"));
                return std::vector<tw::oslog::LogRecord>(std::size_t(records), {1, kBase, "default", "a line"});
            },
            kBase);
        QCOMPARE(store.emptyText(), QString()); // nothing said before the first fetch
        QSignalSpy done(&store, &LogStore::fetchFinished);
        store.fetchEntries();
        QVERIFY(done.wait(10000));
        // Where this machine has no journal at all, that is the reason given.
        if (!forced && tw::oslog::destination() == tw::oslog::Destination::stderr_ && records <= 0)
            says = "This system has no journal";
        // An empty expectation is tested separately because contains() is true of an empty string
        // whatever the text says.
        QVERIFY2(says.isEmpty() ? store.emptyText().isEmpty() : store.emptyText().contains(says),
                 qPrintable(store.emptyText()));
    }
};

int main(int argc, char** argv) {
    // The journal and the time zone are set up before the application object and the tests, which
    // is why main is written by hand. The fixed zone is what makes 1800000000 come out as 8:00:00
    // AM everywhere.
    g_noJournal = tw::test::enterPrivateJournal(argc, argv);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    QCoreApplication application(argc, argv);
    LogStoreTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "LogStoreTest.moc"
