// The app's download of the filters rules file, against an update server on loopback, and the extension's
// rules service reading what the app wrote.

#include "Tarnwick/stores/UpdateRules.h"

#include "Tarnwick/common/MainQueue.h"

#include "com_tarnwick_macos_agent_filter/services/RulesService.h"
#include "shared/SharedDefaults.h"
#include "tests/com_tarnwick_macos_agent_filter/services/RulesTestSupport.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TcpProbe.h"
#include "tests/support/TempDir.h"
#include "tests/support/TrustingSession.h"
#include "tools/testservers/HttpsTestServer.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tw;
using namespace std::chrono_literals;
using tw::app::UpdateRules;
using tw::testservers::HttpsTestServer;
using tw::testservers::Reply;
using tw::testsupport::LogCapture;
namespace fs = std::filesystem;

namespace {

// Replies are registered and requests counted under this path, so it has to be the one UpdateRules
// asks for; otherwise the rows find no reply.
constexpr const char* kPath = "/privacy/mac/tarnwick_filters.amc";
/// Tue, 04 Mar 2025 10:15:00 GMT.
constexpr double kServerTime = 1741083300.0;
// Both spellings name the same moment, so each must be read as kServerTime; they differ only in
// the weekday, short or written out.
constexpr const char* kShortDate = "Tue, 04 Mar 2025 10:15:00 GMT";
constexpr const char* kLongDate = "Tuesday, 04 Mar 2025 10:15:00 GMT";

/// The sample filters document packed by the project's packer, as the update server ships it.
std::string packedByRulesPack() {
    // The directory is deleted when this function returns, so the packed bytes are read into
    // memory before that.
    test::TempDir dir("tw-pack");
    const fs::path out = dir.path() / "tarnwick_filters.amc";
    // The command goes through the shell, and the single quotes keep paths with spaces in one
    // piece.
    const std::string command = std::string("'") + TW_RULES_PACK + "' --secret '" + test::kTestSecret + "' '" +
                                (test::sourceDirectory() / "tests/data/rules/tarnwick_filters.xml").string() + "' '" +
                                out.string() + "'";
    // An empty string reports failure, which initTestCase turns into a message before any test
    // uses the file.
    if (std::system(command.c_str()) != 0) return {};
    return test::readFile(out);
}

// Whole seconds plus nanoseconds divided by 1e9; a file stamped with exactly kServerTime has no
// fraction and compares equal. A file that cannot be examined gives no value, which differs from
// every time.
std::optional<double> modificationTime(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::vector<std::string> namesIn(const fs::path& directory) {
    std::vector<std::string> names;
    // With an error code the iterator does not throw on a missing directory: the list is simply
    // empty. The order of names is unspecified, which does not matter here because the tests
    // expect one name at most.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec))
        names.push_back(entry.path().filename().string());
    return names;
}

/// Everything logged after the request went out, in order.
std::vector<std::string> linesOf(const LogCapture& log) {
    std::vector<std::string> out;
    // rfind with position 0 tests only the start of the line, so this drops lines that begin with
    // "Agent: Network" and keeps those that mention it later.
    for (const auto& line : log.lines())
        if (line.rfind("Agent: Network", 0) != 0) out.push_back(line);
    return out;
}

} // namespace

// Each test scripts the loopback server's answer, builds an UpdateRules with make and lets the
// event loop turn until rulesChecked arrives. Building the object is enough to start the check; no
// test calls a start method. Results are then read from four places: the Run record, the server's
// request list, the captured log and the filters directory.
class UpdateRulesTest : public QObject {
    Q_OBJECT

    HttpsTestServer m_server;
    // Accepts the test server's certificate. The extension's service in the last test uses the
    // same session.
    std::shared_ptr<platform::URLSession> m_session;
    std::string m_packed;

    // What one check reports back. The callbacks hold a reference to it, so a Run must outlive its
    // UpdateRules; the tests declare it first, which destroys it last.
    struct Run {
        std::unique_ptr<test::TempDir> dir;
        fs::path filters;
        std::vector<double> recorded;
        // Holds one entry for each in recorded, telling whether that call came on the main thread.
        std::vector<bool> recordedOnMain;
        bool written = false;
        bool finished = false;
    };

    std::unique_ptr<UpdateRules> make(Run& run, bool connected = true, std::string url = {}) {
        UpdateRules::Parts parts;
        parts.session = m_session;
        parts.updateServerURL = url.empty() ? m_server.baseURL() : url;
        parts.filtersDirectory = run.filters;
        parts.isConnected = [connected] { return connected; };
        parts.setRulesUpdated = [&run](double date) {
            run.recorded.push_back(date);
            run.recordedOnMain.push_back(tw::app::MainQueue::isMainThread());
        };
        auto rules = std::make_unique<UpdateRules>(std::move(parts));
        // Connected after construction, so the signal must come from a later turn of the event
        // loop; one sent from within the constructor would be missed and the test would wait until
        // its timeout.
        connect(rules.get(), &UpdateRules::rulesChecked, this, [&run](bool written) {
            run.written = written;
            run.finished = true;
        });
        return rules;
    }

    static Run freshRun() {
        Run run;
        run.dir = std::make_unique<test::TempDir>("tw-update-rules");
        // Only the path is made up here; the directories are not created, so a successful download
        // has to create them itself.
        run.filters = run.dir->path() / "extension" / "Library" / "Filters";
        return run;
    }

private slots:
    // Runs once for all tests. The server must be up before a session is made for it, and packing
    // is done here because it starts another program.
    void initTestCase() {
        tw::setMainBundleIdentifier("com.tarnwick.macos.agent");
        QVERIFY2(m_server.start(), m_server.lastError().c_str());
        m_session = tw::testing::sessionTrusting(m_server);
        m_packed = packedByRulesPack();
        QVERIFY2(!m_packed.empty(), "rules-pack did not pack the sample filters document");
    }

    // Clears replies and counts between rows, so a request count of one means one request by the
    // current row.
    void init() {
        m_server.clearRoutes();
        m_server.clearRequests();
    }

    void answers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("emptyBody");
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("date");
        QTest::addColumn<bool>("written");
        QTest::addColumn<QStringList>("lines");

        const QString name = "Last-Modified";
        QTest::addRow("200, short weekday")
            << 200 << false << name << kShortDate << true
            << QStringList{"Checking for rules update", "Rules Updated", "Rules updated: 1741083300.0"};
        QTest::addRow("200, weekday written out")
            << 200 << false << name << kLongDate << true
            << QStringList{"Checking for rules update", "Rules Updated", "Rules updated: 1741083300.0"};
        QTest::addRow("200, header in lower case")
            << 200 << false << "last-modified" << kShortDate << true
            << QStringList{"Checking for rules update", "Rules Updated", "Rules updated: 1741083300.0"};
        // The null string means no header is sent at all. Such an answer writes nothing and logs
        // nothing, not even the line about checking.
        QTest::addRow("200, no date") << 200 << false << name << QString() << false << QStringList{};
        QTest::addRow("200, unreadable date")
            << 200 << false << name << "yesterday at noon" << false
            << QStringList{"Error init rules: The update server's date \"yesterday at noon\" cannot be read"};
        QTest::addRow("200, empty body") << 200 << true << name << kShortDate << false
                                         << QStringList{
                                                "Error downloading rules: the update server sent an empty file"};
        QTest::addRow("404") << 404 << false << name << kShortDate << false << QStringList{"File not found on server"};
        // Date and body are as good as in the first row, so the status alone must keep the body
        // from being stored as rules. A 404 has its own message; 500 and 401 are reported with
        // their number.
        QTest::addRow("500 error page with a date")
            << 500 << false << name << kShortDate << false
            << QStringList{"Error downloading rules: the update server answered with status 500"};
        QTest::addRow("401 error page with a date")
            << 401 << false << name << kShortDate << false
            << QStringList{"Error downloading rules: the update server answered with status 401"};
    }

    void answers() {
        QFETCH(int, status);
        QFETCH(bool, emptyBody);
        QFETCH(QString, header);
        QFETCH(QString, date);
        QFETCH(bool, written);
        QFETCH(QStringList, lines);

        Reply reply(status, emptyBody ? std::string() : m_packed, "application/octet-stream");
        // Tests for null and not for empty, because a null date stands for a missing header.
        if (!date.isNull()) reply.headers.emplace_back(header.toStdString(), date.toStdString());
        m_server.setReply(kPath, reply);

        Run run = freshRun();
        // Capturing starts before the object is made, so its first lines are not lost.
        LogCapture log;
        auto rules = make(run);
        QTRY_VERIFY_WITH_TIMEOUT(run.finished, 20000);

        QCOMPARE(run.written, written);
        // One request, already carrying its credentials, means they are sent without waiting for
        // the server to ask. It also shows that the 401 row is not tried again.
        QCOMPARE(m_server.requestCount(kPath), size_t(1));
        auto request = m_server.requests(kPath).front();
        QCOMPARE(request.method, std::string("GET"));
        QCOMPARE(request.header("Authorization").value_or(""), std::string("Basic dGFybndpY2s6bW92dTdzZWw="));

        QStringList got;
        for (const auto& line : linesOf(log))
            got << QString::fromStdString(line);
        QCOMPARE(got, lines);

        const fs::path file = run.filters / UpdateRules::rulesFileName;
        if (written) {
            QCOMPARE(test::readFile(file), m_packed);
            // The file carries the server's time and not the time of writing, which lets a later
            // check compare the copy with the server's date.
            QCOMPARE(modificationTime(file), std::optional<double>(kServerTime));
            struct stat st {};
            QCOMPARE(::stat(file.c_str(), &st), 0);
            // The mask keeps the permission and special bits and drops the file type; 0644 lets
            // the owner write and everyone read.
            QCOMPARE(st.st_mode & 07777, 0644u);
            QCOMPARE(run.recorded, std::vector<double>{kServerTime});
            QCOMPARE(run.recordedOnMain, std::vector<bool>{true});
        } else {
            QVERIFY(!fs::exists(file));
            QVERIFY(run.recorded.empty());
        }
        // Whatever happened, no temporary file is left beside it.
        std::vector<std::string> expected;
        if (written) expected.push_back(UpdateRules::rulesFileName);
        // For a refused answer both lists are empty, whether the directory was created or not.
        QCOMPARE(namesIn(run.filters), expected);
    }

    // Presence alone decides: the text written here is no packed rules file, yet it is left
    // untouched. The signal still comes, with written false, so a listener is not left waiting.
    void aPresentFileIsLeftAndNothingIsAsked() {
        Run run = freshRun();
        QVERIFY(test::writeFile(run.filters / UpdateRules::rulesFileName, "the extension's copy"));
        LogCapture log;
        auto rules = make(run);
        QTRY_VERIFY_WITH_TIMEOUT(run.finished, 20000);
        QVERIFY(!run.written);
        QCOMPARE(m_server.requestCount(), size_t(0));
        QCOMPARE(linesOf(log), std::vector<std::string>{"Rules Exist - No Init Required"});
        QCOMPARE(test::readFile(run.filters / UpdateRules::rulesFileName), std::string("the extension's copy"));
    }

    // The check still ends with its signal, but not even the filters directory is created.
    void offlineTriesNothing() {
        Run run = freshRun();
        LogCapture log;
        auto rules = make(run, false);
        QTRY_VERIFY_WITH_TIMEOUT(run.finished, 20000);
        QCOMPARE(m_server.requestCount(), size_t(0));
        QVERIFY(linesOf(log).empty());
        QVERIFY(!fs::exists(run.filters));
    }

    // UpdateRules has to compare times again when the answer arrives, since its first look found
    // no file. Equal times keep the extension's copy; a copy 3600 seconds older than the server's
    // is replaced.
    void aCopyTheExtensionWroteMeanwhileDecides() {
        // The extension puts its own copy in place while the app's request is under way.
        struct Case {
            const char* name;
            double theirTime;
            bool ours;
        } cases[] = {{"as new as the server's: theirs stays", kServerTime, false},
                     {"older than the server's: ours replaces it", kServerTime - 3600, true}};
        for (const auto& c : cases) {
            Run run = freshRun();
            const fs::path file = run.filters / UpdateRules::rulesFileName;
            // Writing from inside the handler places the copy after the request went out and
            // before the answer returns.
            m_server.setHandler(kPath, [&](const testservers::RecordedRequest&) {
                test::writeFile(file, "their copy");
                // Set after the write, because writing stamps the file with the current time.
                test::setModificationTime(file, c.theirTime);
                Reply reply(200, m_packed, "application/octet-stream");
                reply.headers.emplace_back("Last-Modified", kShortDate);
                return reply;
            });
            auto rules = make(run);
            QTRY_VERIFY_WITH_TIMEOUT(run.finished, 20000);
            QVERIFY2(run.written == c.ours, c.name);
            QVERIFY2((test::readFile(file) == m_packed) == c.ours, c.name);
            QVERIFY2(modificationTime(file) == std::optional<double>(c.ours ? kServerTime : c.theirTime), c.name);
            QCOMPARE(namesIn(run.filters), std::vector<std::string>{UpdateRules::rulesFileName});
        }
    }

    void aFailedRequestIsLoggedTwice() {
        Run run = freshRun();
        LogCapture log;
        // Nothing listens on this port, so the connection itself fails and there is no status to
        // report.
        auto rules = make(run, true, "https://127.0.0.1:" + std::to_string(tw::testing::closedLoopbackPort()));
        QTRY_VERIFY_WITH_TIMEOUT(run.finished, 20000);
        auto lines = linesOf(log);
        QCOMPARE(lines.size(), size_t(2));
        QVERIFY2(lines[0].rfind("Error downloading rules: ", 0) == 0, lines[0].c_str());
        // The second line repeats the reason under another prefix: "Error downloading rules: X" is
        // followed by "Error init rules: X".
        QCOMPARE(lines[1], "Error init rules: " + lines[0].substr(std::string("Error downloading rules: ").size()));
        QVERIFY(namesIn(run.filters).empty());
    }

    void aSlowServerNeverHoldsTheMainThread() {
        Reply reply(200, m_packed, "application/octet-stream");
        reply.headers.emplace_back("Last-Modified", kShortDate);
        reply.holdAtMost = 20s;
        m_server.setReply(kPath, reply);

        Run run = freshRun();
        auto rules = make(run);
        // Waits until the server really holds the request; without this the timer below could fire
        // before anything was under way and prove nothing.
        QVERIFY(m_server.waitForHeld(1, 10s));
        bool ticked = false;
        // A zero timer fires only when the event loop turns, so a tick while the answer is held
        // shows the main thread is free.
        QTimer::singleShot(0, this, [&] { ticked = true; });
        QTRY_VERIFY_WITH_TIMEOUT(ticked, 10000);
        QVERIFY(!run.finished);

        // The object goes while its answer is held: the answer, when it comes, is dropped.
        rules.reset();
        m_server.release();
        // The checks below are for things that must not happen, so the late answer has to have run
        // its full course first: it leaves the server, the session's completions run, and events
        // posted to the main thread are handled. Checked earlier, they would pass merely because
        // the answer was not there yet.
        QTRY_COMPARE_WITH_TIMEOUT(m_server.heldCount(), size_t(0), 10000);
        QVERIFY(tw::testing::earlierCompletionsRun(*m_session, m_server));
        QCoreApplication::processEvents();
        QVERIFY(!fs::exists(run.filters / UpdateRules::rulesFileName));
        QVERIFY(run.recorded.empty());
        QVERIFY(!run.finished);
    }

    // The app's download is handed to the extension's service through the directory alone, showing
    // that file, time stamp and packing are what the extension expects.
    void theExtensionLoadsWhatTheAppWrote() {
        Reply reply(200, m_packed, "application/octet-stream");
        reply.headers.emplace_back("Last-Modified", kShortDate);
        m_server.setReply(kPath, reply);
        m_server.setFallback(Reply{404, ""}); // the blocks and allow files are not served

        Run run = freshRun();
        auto rules = make(run);
        QTRY_VERIFY_WITH_TIMEOUT(run.finished, 20000);
        QVERIFY(run.written);

        // The extension's real rules service over the same directory and the same server.
        test::TestEngine engine;
        RulesService::Parts parts;
        parts.session = m_session;
        parts.updateServerURL = m_server.baseURL();
        // The same secret the sample was packed with; the lookups below depend on the file being
        // unpacked with it.
        parts.rulesSecret = test::kTestSecret;
        parts.filtersDirectory = run.filters;
        parts.sharedGroup.clear();
        // Begins after the app's run, so the lines searched below come from the extension's
        // service.
        LogCapture log;
        RulesService service(engine.engine, std::move(parts));
        QVERIFY(service.checkForUpdates());

        QVERIFY(log.contains("Agent: => No rules update needed")); // the app's copy is current
        // These answers come from the file's content, so they show the app's copy was unpacked and
        // loaded and not just found.
        QCOMPARE(engine.engine.filterRules().lookup("ads.example.com"), ThreatType::Advertising);
        QCOMPARE(engine.engine.filterRules().lookup("tracker.example.com"), ThreatType::Profiling);
        // The time stamp is unchanged, and no second file has appeared beside the app's copy.
        QCOMPARE(modificationTime(run.filters / UpdateRules::rulesFileName), std::optional<double>(kServerTime));
        QCOMPARE(namesIn(run.filters), std::vector<std::string>{UpdateRules::rulesFileName});
    }
};

// Supplies a QCoreApplication without a GUI; the waiting macros need its event loop to receive
// rulesChecked.
QTEST_GUILESS_MAIN(UpdateRulesTest)
#include "UpdateRulesTest.moc"
