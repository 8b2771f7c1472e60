// The about window's bundle readers over an information dictionary of the test's own, and the log export:
// what is written, and what happens when the write fails.

#include "Tarnwick/screens/logview/LogExporter.h"
#include "Tarnwick/screens/monitoring/AboutInfo.h"
#include "shared/SharedDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

using tw::app::AboutInfo;
using tw::app::LogExporter;
using tw::platform::Bundle;

namespace {

// Gives AboutInfo hand-written bundles and compares the texts it returns, then lets LogExporter
// write into temporary directories under good, cancelled, blocked and cut-short conditions.
// bundleWith builds a bundle on disk and setBundleForTesting puts it in place for AboutInfo
// objects created afterwards. That setting outlives a single test, so init clears it each time.
// The warning sign below is the text expected for a value that is absent or not a string.
const QString kWarning = QString::fromUtf8("\u26A0\uFE0F");

// Lays out Test.app/Contents/Info.json in the given directory and opens the result as a bundle. A
// failed or short write stops the whole run through qFatal, because QVERIFY returns without a
// value and cannot be used here. The file is closed before the bundle is opened, so buffered bytes
// are on disk by then.
Bundle bundleWith(const QTemporaryDir& dir, const QByteArray& infoJson) {
    QDir(dir.path()).mkpath("Test.app/Contents");
    QFile info(dir.filePath("Test.app/Contents/Info.json"));
    if (!info.open(QIODevice::WriteOnly) || info.write(infoJson) != infoJson.size()) qFatal("cannot write Info.json");
    info.close();
    return *Bundle::atPath(dir.filePath("Test.app").toStdString());
}

// The marker text keeps an absent file apart from an empty one, which matters where an empty
// export is expected to leave a file of zero bytes.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

class AboutAndLogTest : public QObject {
    Q_OBJECT
private slots:
    // QtTest calls this before every test function and every data row, so no row sees the bundle
    // of the one before it.
    void init() { AboutInfo::setBundleForTesting(std::nullopt); }

    void bundleReaders_data() {
        QTest::addColumn<QByteArray>("info");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("build");
        QTest::addColumn<QString>("copyright");
        QTest::newRow("complete") << QByteArray(R"({"CFBundleName":"Tarnwick","CFBundleShortVersionString":"1.4.2",
            "CFBundleVersion":"318","NSHumanReadableCopyright":"Copyright 2026 Tarnwick.\\\\nAll rights reserved."})")
                                  << "Tarnwick" << "1.4.2" << "318" << "Copyright 2026 Tarnwick.\nAll rights reserved.";
        QTest::newRow("no build") << QByteArray(R"({"CFBundleName":"Tarnwick","CFBundleShortVersionString":"1.4.2"})")
                                  << "Tarnwick" << "1.4.2" << kWarning << kWarning;
        // The build is the number 318, not the text "318", and is expected to count as absent
        // instead of being converted.
        QTest::newRow("build not a string") << QByteArray(R"({"CFBundleName":"Tarnwick","CFBundleVersion":318})")
                                            << "Tarnwick" << kWarning << kWarning << kWarning;
        // Two backslashes in the JSON decode to one, so the value holds a backslash and an n, and
        // this shorter form must come through unchanged.
        QTest::newRow("single backslash stays") << QByteArray(R"({"NSHumanReadableCopyright":"one\\ntwo"})")
                                                << kWarning << kWarning << kWarning << "one\\ntwo";
        QTest::newRow("escaped twice, twice") << QByteArray(R"({"NSHumanReadableCopyright":"a\\\\nb\\\\nc"})")
                                              << kWarning << kWarning << kWarning << "a\nb\nc";
        // Valid JSON whose top level is an array has no keys to look up, so all four readers fall
        // back to the sign.
        QTest::newRow("not an object") << QByteArray("[1, 2]") << kWarning << kWarning << kWarning << kWarning;
    }
    void bundleReaders() {
        QFETCH(QByteArray, info);
        QTemporaryDir dir;
        AboutInfo::setBundleForTesting(bundleWith(dir, info));
        AboutInfo about;
        QTEST(about.appName(), "name");
        QTEST(about.appVersion(), "version");
        QTEST(about.appBuild(), "build");
        QTEST(about.copyright(), "copyright");
        // The site label and scheme are the same for every row, even the one without a dictionary,
        // so they do not depend on the bundle.
        QCOMPARE(about.webSiteLabel(), QStringLiteral("tarnwick.example"));
        QCOMPARE(about.webSite().scheme(), QStringLiteral("https"));
    }

    void theLogIsWrittenAsItIs() {
        QTemporaryDir dir;
        LogExporter exporter;
        const QString file = dir.filePath("Tarnwick.log");
        // The window hands in one item, the entries joined with line feeds: "a" and "b" give "a\nb".
        QVERIFY(exporter.exportLog({QStringLiteral("a\nb")}, QUrl::fromLocalFile(file)));
        QCOMPARE(readAll(file), QByteArray("a\nb"));
        // Items are written back to back with no separator: "x" is one byte and "ü" two in UTF-8,
        // three in total. They also replace the earlier "a\nb" instead of being appended.
        QVERIFY(exporter.exportLog({QStringLiteral("x"), QString::fromUtf8("ü")}, QUrl::fromLocalFile(file)));
        QCOMPARE(readAll(file), QByteArray("x\xC3\xBC"));
        QVERIFY(exporter.exportLog({QString()}, QUrl::fromLocalFile(file)));
        QCOMPARE(readAll(file), QByteArray());
        QVERIFY(exporter.lastError().isEmpty());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"Tarnwick.log"}); // no temporary left behind
    }

    void aCancelledPanelWritesNothing() {
        LogExporter exporter;
        // An empty URL stands for a cancelled panel. The export returns false yet leaves no error,
        // so callers must read lastError to tell a cancel from a failure.
        QVERIFY(!exporter.exportLog({QStringLiteral("a")}, QUrl()));
        QVERIFY(exporter.lastError().isEmpty());
    }

    void anUnwritableDestinationIsReported() {
        QTemporaryDir dir;
        LogExporter exporter;
        QSignalSpy errors(&exporter, &LogExporter::lastErrorChanged);
        // A directory where the file goes.
        QVERIFY(QDir(dir.path()).mkdir("Tarnwick.log"));
        QVERIFY(!exporter.exportLog({QStringLiteral("a")}, QUrl::fromLocalFile(dir.filePath("Tarnwick.log"))));
        QVERIFY(!exporter.lastError().isEmpty());
        // Counted right after the first failure, before the later exports change the message
        // again.
        QCOMPARE(errors.count(), 1);
        // Not a local file.
        QVERIFY(!exporter.exportLog({QStringLiteral("a")}, QUrl("https://tarnwick.example/log")));
        // A success clears the message.
        QVERIFY(exporter.exportLog({QStringLiteral("a")}, QUrl::fromLocalFile(dir.filePath("other.log"))));
        QVERIFY(exporter.lastError().isEmpty());
    }

    void aWriteThatRunsOutOfRoomKeepsTheEarlierFile() {
        QTemporaryDir dir;
        const QString file = dir.filePath("Tarnwick.log");
        LogExporter exporter;
        QVERIFY(exporter.exportLog({QStringLiteral("earlier log")}, QUrl::fromLocalFile(file)));

        // The process may write files of at most 4 KiB (as a full disk would stop it, even for root).
        struct rlimit before {};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &before), 0);
        // By default SIGXFSZ ends the process when a write passes the size limit. Ignored, it lets
        // the write fail with an error that the exporter can report.
        auto* previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = before;
        // Only the soft limit is lowered. The hard limit stays as it was, so the process can raise
        // the soft one again without extra rights.
        small.rlim_cur = 4096;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        // 64 * 1024 ASCII characters make 65536 bytes, sixteen times the 4096 allowed, so the
        // write cannot finish.
        const bool written = exporter.exportLog({QString(64 * 1024, QLatin1Char('x'))}, QUrl::fromLocalFile(file));
        // The limit and the handler are restored before any check, because a failing check returns
        // at once and would leave later tests under the 4 KiB limit.
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previousHandler);

        QVERIFY(!written);
        QVERIFY(!exporter.lastError().isEmpty());
        // The earlier text must survive whole, and the listing below shows that no partly written
        // file stays beside it.
        QCOMPARE(readAll(file), QByteArray("earlier log"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"Tarnwick.log"});
    }
};

// Written out in place of a QTEST macro so that the bundle identifier is set before any test runs.
// The result of qExec becomes the exit code, which is nonzero when a test fails.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    tw::setMainBundleIdentifier("com.tarnwick.macos.agent");
    AboutAndLogTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "AboutAndLogTest.moc"
