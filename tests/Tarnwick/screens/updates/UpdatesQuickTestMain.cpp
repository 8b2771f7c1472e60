// Qt Quick Test of "Check for Updates…" and the "Software Update" window. The menu item runs over a real updater
// that checks a feed on a local HTTPS server (its answer held until the test lets it go); the window's model is
// driven through the calls the updater makes to it.

#include "Tarnwick/screens/theme/ScreensEngine.h"
#include "Tarnwick/screens/updates/SoftwareUpdater.h"
#include "platform/urlsession/URLSession.h"
#include "shared/SharedDefaults.h"
#include "tests/support/ScreensTestStart.h"
#include "tests/support/TempDir.h"
#include "tools/testservers/HttpsTestServer.h"

#include <QJSEngine>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

using namespace std::chrono_literals;

namespace {

/// Never called: the menu item's checks find nothing to install.
class NoInstaller final : public tw::platform::PackageInstaller {
public:
    void installFiles(std::vector<std::filesystem::path>, tw::platform::InstallCompletion completion) override {
        completion(tw::platform::InstallError{tw::platform::InstallError::Reason::failed, "not in this test"});
    }
};

} // namespace

class UpdatesFixtures : public QObject {
    Q_OBJECT
public:
    /// An updater over a feed that has nothing newer; each check's answer waits for release(). `withKey` false: a
    /// build without an update key.
    Q_INVOKABLE QObject* updater(bool withKey = true) {
        if (!m_server) {
            m_server = std::make_unique<tw::testservers::HttpsTestServer>();
            if (!m_server->start()) qFatal("the update server does not start: %s", m_server->lastError().c_str());
            tw::testservers::Reply reply(200, R"(<rss version="2.0"><channel/></rss>)", "application/rss+xml");
            reply.holdAtMost = 60s;
            m_server->setReply("/appcast.xml", reply);
        }
        tw::platform::URLSessionConfiguration session;
        session.caFile = m_server->caFile();
        tw::platform::UpdaterConfiguration c;
        c.feedURL = m_server->baseURL() + "/appcast.xml";
        if (withKey) c.publicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
        c.currentVersion = "45";
        c.cacheDirectory = m_cache.path();
        c.session = std::make_shared<tw::platform::URLSession>(session);
        auto* updater = new tw::app::SoftwareUpdater(c, std::make_unique<NoInstaller>(), nullptr, false, this);
        return updater;
    }
    /// Waits until the server holds a check's answer, then lets it go.
    Q_INVOKABLE bool releaseCheck() {
        if (!m_server->waitForHeld(1, 30s)) return false;
        m_server->release();
        return true;
    }
    /// How many checks reached the server.
    Q_INVOKABLE int checksReceived() const { return m_server ? int(m_server->requestCount("/appcast.xml")) : 0; }

    /// A window model that the test drives itself.
    Q_INVOKABLE QObject* softwareUpdate() {
        auto* model = new tw::app::SoftwareUpdate(QStringLiteral("45"));
        QJSEngine::setObjectOwnership(model, QJSEngine::JavaScriptOwnership);
        return model;
    }
    Q_INVOKABLE void offer(QObject* model, const QString& version, const QString& notes) {
        tw::platform::AppcastItem item;
        item.version = "46";
        item.shortVersion = version.toStdString();
        item.releaseNotes = notes.toStdString();
        m_choice.clear();
        driver(model)->showUpdateFound(item, [this](tw::platform::UpdateChoice choice) {
            m_choice = choice == tw::platform::UpdateChoice::install ? "install" : "later";
        });
    }
    /// What the window answered to the last offer ("" while none).
    Q_INVOKABLE QString choice() const { return m_choice; }
    Q_INVOKABLE void progress(QObject* model, double received, double expected) {
        driver(model)->showDownloadProgress(std::uint64_t(received), std::uint64_t(expected));
    }
    Q_INVOKABLE void installing(QObject* model) { driver(model)->showInstalling(); }
    /// A check under way; cancelled() says whether its Cancel was called.
    Q_INVOKABLE void checking(QObject* model) {
        m_cancelled = false;
        driver(model)->showCheckingForUpdates([this] { m_cancelled = true; });
    }
    Q_INVOKABLE bool cancelled() const { return m_cancelled; }
    Q_INVOKABLE void notFound(QObject* model) { driver(model)->showUpdateNotFound(); }
    /// An error of an update under way, or (`duringCheck`) of a check.
    Q_INVOKABLE void fail(QObject* model, const QString& text, bool duringCheck = false) {
        driver(model)->showUpdateError(
            {duringCheck ? tw::platform::UpdaterError::Kind::feed : tw::platform::UpdaterError::Kind::signature,
             text.toStdString(), "what the log gets"});
    }

private:
    static tw::platform::UpdaterUserDriver* driver(QObject* model) {
        return qobject_cast<tw::app::SoftwareUpdate*>(model);
    }

    std::unique_ptr<tw::testservers::HttpsTestServer> m_server;
    tw::test::TempDir m_cache{"tw-updates-quick"};
    QString m_choice;
    bool m_cancelled = false;
};

class UpdatesTestSetup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() { tw::test::startScreens("com.tarnwick.macos.agent"); }
    void qmlEngineAvailable(QQmlEngine* engine) {
        tw::app::setUpScreensEngine(*engine);
        engine->rootContext()->setContextProperty(QStringLiteral("fixtures"), &m_fixtures);
    }

private:
    UpdatesFixtures m_fixtures;
};

QUICK_TEST_MAIN_WITH_SETUP(updates, UpdatesTestSetup)
#include "UpdatesQuickTestMain.moc"
