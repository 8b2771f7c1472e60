/*
 * Takes app-state messages from a notification center, turns them into actions on the helper, and
 * ends the program in an orderly way on signals. An observer callback queues each message to the
 * object's own thread, where it is decoded and applied. Collaborators come in through Parts, which
 * the constructor completes before the other methods use them. AppDelegate passes signals through
 * a pipe into the event loop, so an exit by signal and an ordinary quit meet in the same final log
 * line.
 */
#include "TarnwickHelper/core/TarnwickHelperApp.h"

#include "TarnwickHelper/core/HelperLogger.h"
#include "TarnwickHelper/core/HelperXPC.h"
#include "TarnwickHelper/core/StatusManager.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "platform/workspace/Workspace.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tw::helper {

namespace {

const oslog::Logger& log() {
    return helperLogger();
}

} // namespace

TarnwickHelperApp::TarnwickHelperApp(Parts parts, QObject* parent)
    : QObject(parent), m_parts(std::move(parts)), m_logStore(new app::LogStore(this)) {
    // Empty parts get their defaults here, since the methods below use them without a check.
    if (!m_parts.status) m_parts.status = &StatusManager::shared();
    if (!m_parts.xpc) m_parts.xpc = &HelperXPC::shared();
    if (!m_parts.notifications) m_parts.notifications = &platform::DistributedNotificationCenter::defaultCenter();
    if (!m_parts.bundle) m_parts.bundle = platform::Bundle::main();
    if (!m_parts.terminate) m_parts.terminate = [] { QCoreApplication::quit(); };
    if (!m_parts.openApplication) {
        m_parts.openApplication = [](const std::filesystem::path& bundle) {
            platform::Workspace::shared().openApplication(bundle, [](auto, auto) {});
        };
    }
}

TarnwickHelperApp::~TarnwickHelperApp() {
    // m_observer holds a value only after a successful registration, so a failed start() leaves
    // nothing to remove.
    if (m_observer) m_parts.notifications->removeObserver(*m_observer);
}

bool TarnwickHelperApp::start() {
    log().info("Tarnwick Helper Started...");
    const auto& bundle = *m_parts.bundle;
    const std::string version =
        bundle.infoString("CFBundleShortVersionString") + " (" + bundle.infoString("CFBundleVersion") + ")";
    log().info("Version: %{public}s", version);

    // No connection exists at start, so no bus call is made until the app asks for a reconnection.
    if (m_parts.xpc->hasConnection()) m_parts.xpc->requestAgentState();

    // The center delivers on its bus thread; the handling happens on the main thread.
    QPointer<TarnwickHelperApp> self(this);
    std::string why;
    m_observer = m_parts.notifications->addObserver(
        kHelperNotificationName,
        [self](const std::string&, const std::optional<std::string>& object) {
            // The object text is captured by value because the queued call runs after this
            // callback has returned.
            QMetaObject::invokeMethod(
                self.data(),
                [self, object] {
                    if (self) self->handleAppStateNotification(object);
                },
                Qt::QueuedConnection);
        },
        &why);
    if (!m_observer) {
        log().error("Helper: Cannot observe the app's notifications: %{public}s", why);
        return false;
    }
    return true;
}

std::optional<app::AppState> TarnwickHelperApp::decodeAppState(const std::string& text, std::string* why) {
    auto state = app::AppState::decode(text);
    if (!state) {
        if (why) *why = state.error().description();
        return std::nullopt;
    }
    return *state;
}

void TarnwickHelperApp::handleAppStateNotification(const std::optional<std::string>& object) {
    if (!object) {
        emit notificationHandled();
        return;
    }
    std::string why;
    auto state = decodeAppState(*object, &why);
    if (!state) {
        log().error("Helper: Ignoring a notification that is not an app state (%{public}s)", why);
        emit notificationHandled();
        return;
    }
    if (state->restart) m_parts.xpc->connect();
    if (state->terminate) {
        log().info("Updater: Terminating Helper");
        // The default terminate only asks the event loop to end, so control returns here and the
        // status, the log line and notificationHandled still follow.
        quit();
    }
    m_parts.status->setStatus(state->running);
    log().info("Received notification: %{bool}d", state->running);
    emit notificationHandled();
}

std::optional<std::filesystem::path> TarnwickHelperApp::mainAppBundle(const std::filesystem::path& helperBundle) {
    std::vector<std::filesystem::path> components;
    // The root counts as a component of its own.
    // /opt/Tarnwick.app/Contents/Library/LoginItems/TarnwickHelper.app gives seven parts, and
    // dropping the last four leaves /opt/Tarnwick.app.
    for (const auto& part : helperBundle.lexically_normal()) {
        if (!part.empty()) components.push_back(part);
    }
    // A trailing separator leaves an empty last part, dropped above.
    if (components.size() <= 4) return std::nullopt;
    std::filesystem::path app;
    for (std::size_t i = 0; i + 4 < components.size(); ++i)
        app /= components[i];
    return app;
}

void TarnwickHelperApp::openMainApp() {
    auto app = mainAppBundle(m_parts.bundle->bundlePath());
    if (!app) {
        log().error("Helper: The helper at %{public}s lies in no app bundle; nothing to open",
                    m_parts.bundle->bundlePath().string());
        return;
    }
    m_parts.openApplication(*app);
}

void TarnwickHelperApp::quit() {
    m_parts.terminate();
}

// The write end of the signal pipe, for the handler.
static int g_signalWriteEnd = -1;

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {
    // Both ends are non-blocking: the handler cannot hang on a full pipe, and the draining read
    // below stops once the pipe is empty. If the pipe cannot be made, the signals keep the
    // handling they had.
    if (::pipe2(m_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        // Set before the handlers are installed, because a signal may arrive as soon as sigaction
        // returns.
        g_signalWriteEnd = m_signalPipe[1];
        struct sigaction action {};
        // A handler may call only async-signal-safe functions. write is one;
        // QCoreApplication::quit is not, so it waits for the notifier.
        action.sa_handler = [](int) {
            const char byte = 1;
            [[maybe_unused]] auto n = ::write(g_signalWriteEnd, &byte, 1);
        };
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
        auto* notifier = new QSocketNotifier(m_signalPipe[0], QSocketNotifier::Read, this);
        QObject::connect(notifier, &QSocketNotifier::activated, this, [this] {
            char buffer[16];
            // Several signals may have left several bytes; emptying the pipe turns them into one
            // quit and keeps the notifier from firing again for old ones.
            while (::read(m_signalPipe[0], buffer, sizeof buffer) > 0) {
            }
            QCoreApplication::quit();
        });
    }
    // The application object must exist by now, otherwise aboutToQuit stays unconnected.
    if (auto* app = QCoreApplication::instance()) {
        QObject::connect(app, &QCoreApplication::aboutToQuit, this, [this] { applicationWillTerminate(); });
    }
}

AppDelegate::~AppDelegate() {
    if (m_signalPipe[0] >= 0) {
        // The default actions come back before the pipe is closed, so the handler cannot write to
        // a closed descriptor.
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        g_signalWriteEnd = -1;
        ::close(m_signalPipe[0]);
        ::close(m_signalPipe[1]);
    }
}

void AppDelegate::applicationDidFinishLaunching() {
    log().info("Tarnwick Helper launched");
}

void AppDelegate::applicationWillTerminate() {
    // Both aboutToQuit and main, after exec(), call this; the flag keeps it to one log line.
    if (m_terminated) return;
    m_terminated = true;
    log().info("Tarnwick Helper terminated");
}

} // namespace tw::helper
