// The updater against a local HTTPS server that serves a feed and packages, with a stand-in PackageKit on a
// private bus: what is offered, what is downloaded, checked and installed, what the app is told on the way, and
// what a person reads when it goes wrong.

#include "platform/updater/UpdaterController.h"
#include "platform/updater/UpdateSignature.h"
#include "platform/urlsession/URLSession.h"
#include "platform/xpc/WorkQueue.h"
#include "tests/platform/updater/StandInPackageKit.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TcpProbe.h"
#include "tests/support/TempDir.h"
#include "tools/testservers/HttpsTestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

using namespace tw::platform;
using namespace std::chrono_literals;
using tw::testservers::HttpsTestServer;
using tw::testservers::Reply;
namespace fs = std::filesystem;

namespace {

constexpr auto kWait = 30s;

/// The delegate and the window in one: every call as a line, in order.
class Recorder final : public UpdaterDelegate, public UpdaterUserDriver {
public:
    void showCheckingForUpdates(std::function<void()> cancel) override {
        std::lock_guard lock(m_mutex);
        m_cancel = std::move(cancel);
        push("checking");
    }
    void showUpdatesUnavailable() override { add("unavailable"); }
    void willDownloadUpdate(const AppcastItem& item) override { add("willDownload " + item.version); }
    void willInstallUpdate(const AppcastItem& item) override { add("willInstall " + item.version); }
    void didAbortUpdate(const UpdaterError& error) override { add("abort " + kind(error)); }
    void showUpdateFound(const AppcastItem& item, std::function<void(UpdateChoice)> reply) override {
        std::lock_guard lock(m_mutex);
        m_reply = std::move(reply);
        m_foundNotes = item.releaseNotes;
        push("found " + item.displayVersion());
    }
    void showUpdateNotFound() override { add("not found"); }
    void showDownloadProgress(std::uint64_t received, std::uint64_t expected) override {
        std::lock_guard lock(m_mutex);
        m_lastProgress = {received, expected};
        if (m_lines.empty() || m_lines.back() != "progress") push("progress");
    }
    void showInstalling() override { add("installing"); }
    void showUpdateError(const UpdaterError& error) override {
        std::lock_guard lock(m_mutex);
        m_error = error.description;
        m_detail = error.detail;
        push("error " + kind(error));
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
        m_reply = nullptr;
        m_cancel = nullptr;
        m_error.clear();
        m_detail.clear();
    }
    void add(std::string line) {
        std::lock_guard lock(m_mutex);
        push(std::move(line));
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    /// Waits until a line starting with `prefix` has come.
    bool waitFor(const std::string& prefix) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [&] {
            for (auto& l : m_lines)
                if (l.rfind(prefix, 0) == 0) return true;
            return false;
        });
    }
    std::function<void(UpdateChoice)> reply() {
        std::lock_guard lock(m_mutex);
        return m_reply;
    }
    std::function<void()> cancel() {
        std::lock_guard lock(m_mutex);
        return m_cancel;
    }
    /// The sentence shown of the last error, and what was said for the log.
    std::string error() {
        std::lock_guard lock(m_mutex);
        return m_error;
    }
    std::string detail() {
        std::lock_guard lock(m_mutex);
        return m_detail;
    }
    std::string notes() {
        std::lock_guard lock(m_mutex);
        return m_foundNotes;
    }
    std::pair<std::uint64_t, std::uint64_t> lastProgress() {
        std::lock_guard lock(m_mutex);
        return m_lastProgress;
    }

private:
    static std::string kind(const UpdaterError& e) { return kindName(e.kind); }
    void push(std::string line) {
        m_lines.push_back(std::move(line));
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::function<void(UpdateChoice)> m_reply;
    std::function<void()> m_cancel;
    std::string m_error, m_detail, m_foundNotes;
    std::pair<std::uint64_t, std::uint64_t> m_lastProgress;
};

struct Item {
    std::string version = "8";
    std::string shortVersion = "1.3.0";
    std::string url;       // default: the server's package
    std::string length;    // default: the package's length
    std::string signature; // default: the package's signature
    std::string notes = "Fixes & <small> things";
};

class UpdaterControllerTest : public ::testing::Test {
public: // the tables' cases arrange the fixture
    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.lastError();
        std::string why;
        bus = tw::test::PrivateBus::start(&why);
        if (!bus) GTEST_SKIP() << why;
        packageKit = std::make_unique<tw::test::StandInPackageKit>(bus->address());
        installer = std::make_unique<PackageKitInstaller>(BusAddress::at(bus->address()));
        auto keys = generateEd25519KeyPair();
        ASSERT_TRUE(keys);
        key = *keys;
        package = std::string(300 * 1024, 'p'); // a few progress steps
        package[0] = '!';
        server.setReply("/tarnwick_1.3.0_amd64.deb", Reply(200, package, "application/vnd.debian.binary-package"));
        URLSessionConfiguration sessionConfiguration;
        sessionConfiguration.caFile = server.caFile();
        session = std::make_shared<URLSession>(sessionConfiguration);
    }

    void TearDown() override {
        onOwner([this] { controller.reset(); });
        owner.shutdown();
    }

    std::string signatureOf(const std::string& bytes, const std::string& pem) {
        auto s = signEd25519(pem, bytes);
        EXPECT_TRUE(s) << s.error().description;
        return s ? s->signature : "";
    }

    std::string feed(const std::vector<Item>& items) {
        std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:tw="https://tarnwick.com/xml/update/1"><channel><title>Tarnwick</title>)";
        for (const auto& i : items) {
            xml += "<item><title>Tarnwick " + i.shortVersion + "</title><description>";
            for (char c : i.notes)
                xml += c == '&' ? "&amp;" : c == '<' ? "&lt;" : std::string(1, c);
            xml += "</description><enclosure url=\"" +
                   (i.url.empty() ? server.baseURL() + "/tarnwick_1.3.0_amd64.deb" : i.url) + "\" length=\"" +
                   (i.length.empty() ? std::to_string(package.size()) : i.length) +
                   "\" type=\"application/vnd.debian.binary-package\" tw:version=\"" + i.version +
                   "\" tw:shortVersionString=\"" + i.shortVersion + "\"";
            std::string signature = i.signature.empty() ? signatureOf(package, key.privateKeyPem) : i.signature;
            if (signature != "none") xml += " tw:edSignature=\"" + signature + "\"";
            xml += "/></item>";
        }
        return xml + "</channel></rss>";
    }

    void serveFeed(const std::string& body) {
        server.setReply("/appcast.xml", Reply(200, body, "application/rss+xml"));
    }

    void onOwner(std::function<void()> work) {
        owner.async(std::move(work));
        owner.drain();
    }

    /// `adjust` changes the configuration before the controller is made (its feed, key, session, deadlines).
    void makeController(bool start = false, const std::function<void(UpdaterConfiguration&)>& adjust = {}) {
        UpdaterConfiguration c;
        c.feedURL = server.baseURL() + "/appcast.xml";
        c.publicKey = key.publicKey;
        c.currentVersion = "7";
        c.cacheDirectory = cache.path();
        c.session = session;
        c.dispatch = [this](std::function<void()> work) { owner.async(std::move(work)); };
        c.relaunch = [this] { recorder.add("relaunch"); };
        if (adjust) adjust(c);
        onOwner([&] {
            controller = std::make_unique<UpdaterController>(c, *installer, &recorder, &recorder, start);
            controller->addCanCheckObserver(
                [this](bool can) { recorder.add(can ? "canCheck true" : "canCheck false"); });
        });
    }

    void check() {
        onOwner([this] { controller->checkForUpdates(); });
    }
    void answer(UpdateChoice choice) {
        ASSERT_TRUE(recorder.waitFor("found")) << "no update was offered";
        auto reply = recorder.reply();
        onOwner([reply, choice] { reply(choice); });
    }

    HttpsTestServer server;
    std::unique_ptr<tw::test::PrivateBus> bus;
    std::unique_ptr<tw::test::StandInPackageKit> packageKit;
    std::unique_ptr<PackageKitInstaller> installer;
    std::shared_ptr<URLSession> session;
    tw::test::TempDir cache{"tw-updates"};
    Ed25519KeyPair key;
    std::string package;
    Recorder recorder;
    WorkQueue owner{"owner"};
    std::unique_ptr<UpdaterController> controller;
};

} // namespace

TEST_F(UpdaterControllerTest, ChecksOfferOnlyWhatIsNewerAndSoundlyAnnounced) {
    struct Case {
        const char* name;
        std::function<std::string(UpdaterControllerTest&)> feed;
        std::string outcome;
    };
    const std::vector<Case> cases{
        {"newer", [](auto& t) { return t.feed({Item{}}); }, "found 1.3.0"},
        {"the newest of several",
         [](auto& t) {
             return t.feed({Item{.version = "6"}, Item{}, Item{.version = "7"}});
         },
         "found 1.3.0"},
        {"same", [](auto& t) { return t.feed({Item{.version = "7"}}); }, "not found"},
        {"older", [](auto& t) { return t.feed({Item{.version = "6.9"}}); }, "not found"},
        {"no items", [](auto& t) { return t.feed({}); }, "not found"},
        {"unsigned", [](auto& t) { return t.feed({Item{.signature = "none"}}); }, "error item"},
        {"malformed signature", [](auto& t) { return t.feed({Item{.signature = "c2hvcnQ="}}); }, "error item"},
        {"http enclosure",
         [](auto& t) {
             return t.feed({Item{.url = "http://127.0.0.1:" + std::to_string(t.server.port()) + "/p.deb"}});
         },
         "error item"},
        {"no length", [](auto& t) { return t.feed({Item{.length = "abc"}}); }, "error item"},
        {"too long", [](auto& t) { return t.feed({Item{.length = "99999999999"}}); }, "error item"},
        {"malformed", [](auto&) { return std::string("<rss version=\"2.0\"><channel><item>"); }, "error feed"},
        {"not RSS", [](auto&) { return std::string("<html><body/></html>"); }, "error feed"},
        {"huge", [](auto& t) { return t.feed({Item{.notes = std::string(1100 * 1024, 'x')}}); }, "error feed"},
        {"entities",
         [](auto&) {
             return std::string(R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY x SYSTEM "file:///etc/passwd">]>
                                   <rss version="2.0"><channel><item><title>&x;</title></item></channel></rss>)");
         },
         "error feed"},
    };
    makeController();
    for (const auto& c : cases) {
        serveFeed(c.feed(*this));
        onOwner([this] { recorder.clear(); });
        check();
        ASSERT_TRUE(recorder.waitFor(c.outcome.substr(0, c.outcome.find(' ')))) << c.name;
        auto lines = recorder.lines();
        EXPECT_EQ(lines.front(), "canCheck false") << c.name;
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.outcome), lines.end()) << c.name << ": " << recorder.error();
        if (c.outcome.rfind("found", 0) == 0) {
            EXPECT_EQ(recorder.notes(), "Fixes & <small> things") << c.name;
            EXPECT_FALSE(controller->canCheckForUpdates()) << c.name << ": an open offer is a session under way";
            answer(UpdateChoice::later);
        }
        EXPECT_TRUE(tw::testing::eventually([&] { return controller->canCheckForUpdates(); }, kWait)) << c.name;
    }
    EXPECT_EQ(server.requestCount("/tarnwick_1.3.0_amd64.deb"), 0u) << "nothing is downloaded without Install";
}

TEST_F(UpdaterControllerTest, InstallDownloadsVerifiesHandsToPackageKitAndRelaunches) {
    serveFeed(feed({Item{}}));
    makeController();
    check();
    onOwner([this] { controller->checkForUpdates(); }); // a second check while one is under way is ignored
    answer(UpdateChoice::install);
    ASSERT_TRUE(recorder.waitFor("relaunch")) << recorder.error();

    const std::vector<std::string> expected{"canCheck false", "checking",      "found 1.3.0",
                                            "willDownload 8", "progress",      "willInstall 8",
                                            "installing",     "canCheck true", "relaunch"};
    EXPECT_EQ(recorder.lines(), expected);
    EXPECT_EQ(recorder.lastProgress(), std::make_pair(std::uint64_t(package.size()), std::uint64_t(package.size())));
    EXPECT_EQ(server.requestCount("/appcast.xml"), 1u);

    auto calls = packageKit->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].flags, 0u);
    ASSERT_EQ(calls[0].files.size(), 1u);
    EXPECT_EQ(fs::path(calls[0].files[0]).parent_path(), cache.path());
    EXPECT_EQ(calls[0].sizes[0], static_cast<long long>(package.size())) << "the whole package was handed over";
    EXPECT_EQ(calls[0].hints, std::vector<std::string>{"interactive=true"});
    EXPECT_FALSE(fs::exists(calls[0].files[0])) << "the download is removed once installed";
}

TEST_F(UpdaterControllerTest, AFailureAfterTheDownloadStartedAbortsWithoutInstalling) {
    struct Case {
        const char* name;
        std::function<void(UpdaterControllerTest&)> arrange;
        std::string abort;
        std::size_t installCalls;
        std::string sentence; // what the person reads
    };
    const std::vector<Case> cases{
        {"signed with another key",
         [](auto& t) {
             auto other = generateEd25519KeyPair();
             t.serveFeed(t.feed({Item{.signature = t.signatureOf(t.package, other->privateKeyPem)}}));
         },
         "abort signature", 0, "The downloaded update is not signed with this app's key."},
        {"a changed byte",
         [](auto& t) {
             t.serveFeed(t.feed({Item{}}));
             std::string changed = t.package;
             changed[1000] ^= 1;
             t.server.setReply("/tarnwick_1.3.0_amd64.deb", Reply(200, changed));
         },
         "abort signature", 0, "The downloaded update is not signed with this app's key."},
        {"shorter than announced",
         [](auto& t) { t.serveFeed(t.feed({Item{.length = std::to_string(t.package.size() + 10)}})); },
         "abort download", 0, "The download was incomplete."},
        {"longer than announced",
         [](auto& t) { t.serveFeed(t.feed({Item{.length = std::to_string(t.package.size() - 10)}})); },
         "abort download", 0, "The download is larger than announced."},
        {"missing package", [](auto& t) { t.serveFeed(t.feed({Item{.url = t.server.baseURL() + "/gone.deb"}})); },
         "abort download", 0, "The update server answered with an error."},
        {"the package's address asks for credentials",
         [](auto& t) {
             t.serveFeed(t.feed({Item{}}));
             t.server.setReply("/tarnwick_1.3.0_amd64.deb", Reply(401, "who are you?"));
         },
         "abort download", 0, "Authentication was refused by the update server."},
        {"refused by the package manager",
         [](auto& t) {
             t.serveFeed(t.feed({Item{}}));
             t.packageKit->refuse("Cannot download packages whilst offline", 10);
         },
         "abort install", 1, "The package manager could not install the update."},
        {"the password prompt was dismissed",
         [](auto& t) {
             t.serveFeed(t.feed({Item{}}));
             t.packageKit->refuse("Failed to obtain authentication.", 48);
         },
         "abort install", 1, "Authentication was refused."},
    };
    makeController();
    for (const auto& c : cases) {
        c.arrange(*this);
        const auto callsBefore = packageKit->calls().size();
        onOwner([this] { recorder.clear(); });
        check();
        answer(UpdateChoice::install);
        ASSERT_TRUE(recorder.waitFor("abort")) << c.name;
        ASSERT_TRUE(recorder.waitFor("error")) << c.name;
        ASSERT_TRUE(tw::testing::eventually([&] { return controller->canCheckForUpdates(); }, kWait)) << c.name;
        auto lines = recorder.lines();
        EXPECT_EQ(lines[3], "willDownload 8") << c.name;
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.abort), lines.end()) << c.name;
        EXPECT_EQ(std::find(lines.begin(), lines.end(), "relaunch"), lines.end()) << c.name;
        const bool reachedInstall = c.installCalls > 0;
        EXPECT_EQ(std::find(lines.begin(), lines.end(), "willInstall 8") != lines.end(), reachedInstall) << c.name;
        EXPECT_EQ(packageKit->calls().size() - callsBefore, c.installCalls) << c.name;
        EXPECT_TRUE(controller->canCheckForUpdates()) << c.name;
        // Nothing unchecked stays in the cache, nor a half-written file.
        for (auto& entry : fs::directory_iterator(cache.path())) {
            EXPECT_EQ(entry.path().extension(), "") << c.name << ": " << entry.path();
            EXPECT_NE(entry.path().filename().string().front(), '.') << c.name << ": " << entry.path();
        }
        EXPECT_EQ(recorder.error(), c.sentence) << c.name;
        EXPECT_FALSE(recorder.detail().empty()) << c.name << ": the log is told what went wrong";
        server.setReply("/tarnwick_1.3.0_amd64.deb", Reply(200, package));
    }
}

TEST_F(UpdaterControllerTest, APackageThatCannotBeCachedAbortsAndLeavesNoPartialFile) {
    // A directory where the verified package goes: it cannot be put in place.
    const fs::path blocked = cache.path() / "Tarnwick-8.deb";
    fs::create_directory(blocked);
    serveFeed(feed({Item{}}));
    makeController();
    check();
    answer(UpdateChoice::install);
    ASSERT_TRUE(recorder.waitFor("abort cache")) << recorder.error();
    ASSERT_TRUE(recorder.waitFor("error cache"));
    EXPECT_EQ(recorder.error(), "The update could not be saved on this computer.");
    EXPECT_NE(recorder.detail().find(blocked.string()), std::string::npos) << recorder.detail();
    EXPECT_TRUE(packageKit->calls().empty());
    EXPECT_TRUE(tw::testing::eventually([&] { return controller->canCheckForUpdates(); }, kWait));
    for (auto& entry : fs::directory_iterator(cache.path()))
        EXPECT_EQ(entry.path(), blocked) << "left behind: " << entry.path();
}

TEST_F(UpdaterControllerTest, NoPackageKitIsAnAbortedInstallation) {
    packageKit.reset();
    serveFeed(feed({Item{}}));
    makeController();
    check();
    answer(UpdateChoice::install);
    ASSERT_TRUE(recorder.waitFor("error install"));
    ASSERT_TRUE(recorder.waitFor("abort install"));
    EXPECT_EQ(recorder.error(), "The system's package manager could not be reached.");
    EXPECT_NE(recorder.detail().find("org.freedesktop.DBus.Error"), std::string::npos) << recorder.detail();
}

TEST_F(UpdaterControllerTest, ScheduledChecksComeAnIntervalAfterTheLastOne) {
    serveFeed(feed({Item{}}));
    // A first start sends nothing and counts as the last check.
    makeController(true);
    ASSERT_TRUE(tw::testing::eventually([&] { return fs::exists(cache.path() / "LastUpdateCheck"); }, kWait));
    onOwner([this] { controller.reset(); });
    EXPECT_EQ(server.requestCount("/appcast.xml"), 0u);

    // A check two days ago: due at once, and its offer is shown although nobody asked.
    const auto twoDaysAgo =
        std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() - 48h).time_since_epoch());
    std::ofstream(cache.path() / "LastUpdateCheck") << twoDaysAgo.count() << "\n";
    makeController(true);
    EXPECT_EQ(controller->updateCheckInterval(), 86400s);
    ASSERT_TRUE(recorder.waitFor("found 1.3.0"));
    answer(UpdateChoice::later);
    EXPECT_EQ(server.requestCount("/appcast.xml"), 1u);

    // A background check that finds nothing shows nothing.
    serveFeed(feed({Item{.version = "7"}}));
    onOwner([this] {
        recorder.clear();
        controller->checkForUpdatesInBackground();
    });
    ASSERT_TRUE(server.waitForRequests(2, kWait, "/appcast.xml"));
    ASSERT_TRUE(recorder.waitFor("canCheck true"));
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"canCheck false", "canCheck true"}));
}

// A check the person asked for that cannot be done says why in a plain sentence; what libcurl said goes to the log.
// A stalled server is given up at the check's overall deadline (made short here), while it still holds its answer.
TEST_F(UpdaterControllerTest, ACheckThatFailsSaysWhyInAPlainSentence) {
    struct Case {
        const char* name;
        std::function<void(UpdaterControllerTest&, UpdaterConfiguration&)> arrange;
        std::string sentence;
    };
    const std::vector<Case> cases{
        {"nothing listens at the address",
         [](auto&, auto& c) {
             c.feedURL = "https://127.0.0.1:" + std::to_string(tw::testing::closedLoopbackPort()) + "/appcast.xml";
         },
         "The update server could not be reached."},
        {"a server that never answers",
         [](auto& t, auto& c) {
             Reply stalled(200, t.feed({Item{}}), "application/rss+xml");
             stalled.holdAtMost = 60s;
             t.server.setReply("/appcast.xml", stalled);
             c.feedDeadline = 1s;
         },
         "The update server did not answer in time."},
        {"a server whose certificate is not trusted",
         [](auto& t, auto& c) {
             t.serveFeed(t.feed({Item{}}));
             c.session = std::make_shared<URLSession>(); // the system's CAs, which do not know the test CA
         },
         "The update server's identity could not be verified."},
        {"credentials refused", [](auto& t, auto&) { t.server.setReply("/appcast.xml", Reply(401, "", "text/plain")); },
         "Authentication was refused by the update server."},
        {"access forbidden", [](auto& t, auto&) { t.server.setReply("/appcast.xml", Reply(403, "", "text/plain")); },
         "Authentication was refused by the update server."},
        {"a server error", [](auto& t, auto&) { t.server.setReply("/appcast.xml", Reply(500, "oops", "text/plain")); },
         "The update server answered with an error."},
        {"not a feed", [](auto& t, auto&) { t.server.setReply("/appcast.xml", Reply(200, "<html/>", "text/html")); },
         "The update information from the server could not be read."},
    };
    for (const auto& c : cases) {
        onOwner([this] { controller.reset(); });
        recorder.clear();
        tw::testsupport::LogCapture log;
        makeController(false, [&](UpdaterConfiguration& config) { c.arrange(*this, config); });
        check();
        ASSERT_TRUE(recorder.waitFor("error")) << c.name;
        EXPECT_EQ(recorder.lines(),
                  (std::vector<std::string>{"canCheck false", "checking", "canCheck true", "error feed"}))
            << c.name;
        EXPECT_EQ(recorder.error(), c.sentence) << c.name;
        const auto logged = log.entries("Updater: " + c.sentence);
        ASSERT_EQ(logged.size(), 1u) << c.name;
        EXPECT_NE(logged[0].message.find(recorder.detail()), std::string::npos) << c.name << ": " << logged[0].message;
        EXPECT_GT(recorder.detail().size(), 10u) << c.name;
        if (std::string(c.name) == "a server that never answers") {
            EXPECT_EQ(server.heldCount(), 1u) << "the deadline ended the check while the server still held it";
            server.release();
        }
    }
}

// The check shows at once, before the server has answered; Cancel ends it (the answer that comes later is
// dropped) and a new check can start straight away.
TEST_F(UpdaterControllerTest, ACheckShowsAtOnceAndCancelEndsIt) {
    Reply held(200, feed({Item{}}), "application/rss+xml");
    held.holdAtMost = 60s;
    server.setReply("/appcast.xml", held);
    makeController();
    check();
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"canCheck false", "checking"}))
        << "the check is shown as it starts";
    ASSERT_TRUE(server.waitForHeld(1, kWait)) << "the check did not reach the server";
    auto cancel = recorder.cancel();
    ASSERT_TRUE(cancel);
    tw::testsupport::LogCapture log;
    onOwner([&] { cancel(); });
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"canCheck false", "checking", "canCheck true"}));
    EXPECT_TRUE(log.contains("Updater: Check cancelled"));
    onOwner([&] { cancel(); }); // twice is once

    // The held answer goes; nothing is shown for the cancelled check. The next one finds the update.
    serveFeed(feed({Item{}}));
    server.release();
    onOwner([this] { recorder.clear(); });
    check();
    ASSERT_TRUE(recorder.waitFor("found"));
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"canCheck false", "checking", "found 1.3.0"}));
    onOwner([&] { cancel(); }); // a stale cancel leaves the offer alone
    EXPECT_FALSE(controller->canCheckForUpdates());
    answer(UpdateChoice::later);
}

// A download that keeps trickling ends at the download's overall deadline (made short here), and the filter is
// given back as for any failed update.
TEST_F(UpdaterControllerTest, ADownloadEndsAtItsDeadline) {
    serveFeed(feed({Item{}}));
    Reply trickling(200, package, "application/vnd.debian.binary-package");
    trickling.trickle = 20ms;
    server.setReply("/tarnwick_1.3.0_amd64.deb", trickling);
    makeController(false, [](UpdaterConfiguration& c) { c.downloadDeadline = 1500ms; });
    check();
    answer(UpdateChoice::install);
    ASSERT_TRUE(recorder.waitFor("abort download"));
    ASSERT_TRUE(recorder.waitFor("error download"));
    EXPECT_EQ(recorder.error(), "The download did not finish in time.");
    EXPECT_TRUE(packageKit->calls().empty());
    EXPECT_TRUE(tw::testing::eventually([&] { return controller->canCheckForUpdates(); }, kWait));
}

// A build without a feed address or a key asks nobody: no scheduled check, and a check the person asks for says
// that this build does not check for updates.
TEST_F(UpdaterControllerTest, ABuildWithoutAFeedOrKeyDoesNotCheck) {
    serveFeed(feed({Item{}}));
    const std::vector<std::pair<const char*, std::function<void(UpdaterConfiguration&)>>> cases{
        {"no key", [](UpdaterConfiguration& c) { c.publicKey.clear(); }},
        {"no feed", [](UpdaterConfiguration& c) { c.feedURL.clear(); }},
    };
    for (const auto& [name, adjust] : cases) {
        onOwner([this] { controller.reset(); });
        recorder.clear();
        tw::testsupport::LogCapture log;
        makeController(true, adjust);
        EXPECT_EQ(log.entries("Updater: This build has no update").size(), 1u) << name;
        check();
        EXPECT_EQ(recorder.lines(), std::vector<std::string>{"unavailable"}) << name;
        EXPECT_TRUE(controller->canCheckForUpdates()) << name;
        onOwner([this] { controller->checkForUpdatesInBackground(); });
        EXPECT_EQ(recorder.lines(), std::vector<std::string>{"unavailable"}) << name << ": a scheduled check is silent";
    }
    EXPECT_FALSE(fs::exists(cache.path() / "LastUpdateCheck")) << "no check was scheduled";
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(PackageKitInstallerTest, GoingAwayWhilePackageKitWaitsForTheUserEndsAtOnceWithoutCompletion) {
    std::string why;
    auto bus = tw::test::PrivateBus::start(&why);
    if (!bus) GTEST_SKIP() << why;
    // What the installer's end touches is shared with the thread that ends it: an end that hangs is reported after
    // a generous bound instead of holding the test (the bus still goes with the test).
    struct Setup {
        std::unique_ptr<tw::test::StandInPackageKit> packageKit;
        std::unique_ptr<PackageKitInstaller> installer;
        std::atomic<bool> completed = false;
    };
    auto s = std::make_shared<Setup>();
    s->packageKit = std::make_unique<tw::test::StandInPackageKit>(bus->address());
    s->packageKit->holdFinished();
    s->installer = std::make_unique<PackageKitInstaller>(BusAddress::at(bus->address()));
    s->installer->installFiles({"/var/cache/tarnwick/Tarnwick-8.deb"},
                               [setup = s.get()](std::optional<InstallError>) { setup->completed = true; });
    ASSERT_TRUE(tw::testing::eventually([&] { return s->packageKit->calls().size() == 1; }, kWait));

    std::promise<void> ended;
    auto endedFuture = ended.get_future();
    std::thread([s, ended = std::move(ended)]() mutable {
        s->installer.reset();
        s.reset(); // the test's own reference is the last one
        ended.set_value();
    }).detach();
    ASSERT_EQ(endedFuture.wait_for(kWait), std::future_status::ready)
        << "the installer's end waited for PackageKit to finish the installation";
    EXPECT_FALSE(s->completed) << "an installer that has gone tells nobody";
}
