/*
 * Owns the updater controller and ties it to the window's state and to the app. startShared()
 * gathers the configuration from the main bundle and the installation config, builds the updater
 * and publishes it through a global pointer. The controller reports to the SoftwareUpdate, whose
 * changed() signal leads to showWindowWhenNeeded(); that builds the QML window once there is both
 * an engine and something to show. For the relaunch, relaunchApp() gives up the single-instance
 * hold, spawns the program and ends the event loop.
 */
#include "Tarnwick/screens/updates/SoftwareUpdater.h"

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/common/MainQueue.h"
#include "Tarnwick/control/AppPlatform.h"
#include "Tarnwick/control/TarnwickApp.h"
#include "Tarnwick/control/UpdaterDelegate.h"
#include "platform/config/InstallationConfig.h"
#include "platform/urlsession/URLSession.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>

#include <spawn.h>

#include <cstdlib>

extern char** environ;

namespace tw::app {

namespace {

// Does not own the updater; the destructor clears it, so shared() returns null once the shared
// updater is gone.
SoftwareUpdater* g_shared = nullptr;

std::function<void()>& releaseSingleInstance() {
    static std::function<void()> release;
    return release;
}

std::filesystem::path cacheDirectory(const std::string& identifier) {
    std::filesystem::path base;
    // An empty variable counts as unset. With only HOME=/home/u set, the identifier a.b gives
    // /home/u/.cache/a.b/Updates.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".cache";
    } else {
        base = std::filesystem::temp_directory_path();
    }
    return base / identifier / "Updates";
}

} // namespace

SoftwareUpdater::SoftwareUpdater(platform::UpdaterConfiguration configuration,
                                 std::unique_ptr<platform::PackageInstaller> installer,
                                 platform::UpdaterDelegate* delegate, bool start, QObject* parent)
    : QObject(parent), m_window(new SoftwareUpdate(QString::fromStdString(configuration.currentVersion), this)),
      m_installer(std::move(installer)) {
    // Has to be set before the configuration is moved into the controller on the next statement.
    // The window's state lives on the main thread, so the controller's work is sent there.
    configuration.dispatch = [](std::function<void()> work) { MainQueue::async(std::move(work)); };
    m_controller = std::make_unique<platform::UpdaterController>(std::move(configuration), *m_installer, delegate,
                                                                 m_window, start);
    m_controller->addCanCheckObserver([this](bool) { emit canCheckForUpdatesChanged(); });
    connect(m_window, &SoftwareUpdate::changed, this, &SoftwareUpdater::showWindowWhenNeeded);
}

SoftwareUpdater::~SoftwareUpdater() {
    if (g_shared == this) g_shared = nullptr;
    // Ends the controller while the installer, the delegate and the window it was given still
    // exist; the window, a child object, is deleted later by the QObject base.
    m_controller.reset();
}

SoftwareUpdater* SoftwareUpdater::shared() {
    return g_shared;
}

void SoftwareUpdater::setShared(SoftwareUpdater* updater) {
    g_shared = updater;
}

void SoftwareUpdater::setReleaseSingleInstance(std::function<void()> release) {
    releaseSingleInstance() = std::move(release);
}

SoftwareUpdater& SoftwareUpdater::startShared(TarnwickApp& app) {
    const platform::Bundle& bundle = AppPlatform::system().mainBundle;
    platform::UpdaterConfiguration configuration;
    configuration.feedURL = bundle.stringForInfoKey("SUFeedURL").value_or("");
    configuration.publicKey = bundle.stringForInfoKey("SUPublicEDKey").value_or("");
    configuration.currentVersion = bundle.stringForInfoKey("CFBundleVersion").value_or("0");
    configuration.cacheDirectory = cacheDirectory(bundle.bundleIdentifier().value_or("com.tarnwick.macos.agent"));
    auto config = platform::InstallationConfig::loadDefault();
    // Without a loadable installation config, the session is set up from a default-constructed
    // one.
    configuration.session = std::make_shared<platform::URLSession>(
        platform::URLSessionConfiguration::forApp(config ? *config : platform::InstallationConfig{}));
    configuration.relaunch = relaunchApp;
    auto delegate = std::make_unique<UpdaterDelegate>(app);
    auto* updater = new SoftwareUpdater(std::move(configuration), std::make_unique<platform::PackageKitInstaller>(),
                                        delegate.get(), true, QCoreApplication::instance());
    // The controller was given only a raw pointer, so the updater keeps the delegate alive for as
    // long as it lives itself.
    updater->m_ownedDelegate = std::move(delegate);
    setShared(updater);
    return *updater;
}

void SoftwareUpdater::adoptEngine(QQmlEngine* engine) {
    // The pointer turns null when its engine is destroyed, and the next engine offered is then
    // taken.
    if (!m_engine && engine) m_engine = engine;
    // Catches up when something was to be shown before an engine was there.
    showWindowWhenNeeded();
}

void SoftwareUpdater::showWindowWhenNeeded() {
    // One window object serves every stage; it is built again only after it has been destroyed,
    // which turns m_windowObject null.
    if (!m_window->shown() || m_windowObject || !m_engine) return;
    QQmlComponent component(m_engine, QUrl(QStringLiteral("qrc:/qt/qml/Tarnwick/Updates/SoftwareUpdateWindow.qml")));
    QObject* window = component.createWithInitialProperties({{QStringLiteral("model"), QVariant::fromValue(m_window)}});
    // m_windowObject stays null on failure, so the next changed() tries again.
    if (!window) {
        appLogger().error("Updater: The update window could not be built: %{public}s",
                          component.errorString().toStdString());
        return;
    }
    // The window goes with the engine it was built in (before the application object).
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    window->setParent(m_engine);
    m_windowObject = window;
}

void relaunchApp() {
    // Comes before the spawn, because the old and the new program run side by side until the event
    // loop ends.
    if (auto& release = releaseSingleInstance()) release();
    const std::string program = AppPlatform::system().mainBundle.executablePath().string();
    appLogger().info("Updater: Relaunching %{public}s", program);
    // argv points into program, which therefore has to outlive the spawn call.
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (int error = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ); error != 0) {
        appLogger().error("Updater: The app could not be started again: %{public}s", std::string(std::strerror(error)));
    }
    // Ends the event loop outright: a quit that windows could turn down must not leave the old program running.
    QCoreApplication::exit(0);
}

} // namespace tw::app
