#pragma once

// The helper's entry: the start lines, the app's notification "TarnwickHelper" and what it does, opening the
// app, quitting. Everything shown comes from the notification, the extension or the log; nothing is stored.
//
// A notification's object is an AppState as JSON. In order: restart reconnects the extension's client, terminate
// quits, running becomes the shown status. Any program of the session can post on the session bus, so an object
// that is not exactly an AppState (three Booleans) is logged and changes nothing.

#include "Tarnwick/common/AppState.h"
#include "Tarnwick/common/LogStore.h"
#include "platform/bundle/Bundle.h"

#include <QObject>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tw::platform {
class DistributedNotificationCenter;
}

namespace tw::helper {

class HelperXPC;
class StatusManager;

inline constexpr const char* kHelperNotificationName = "TarnwickHelper";

class TarnwickHelperApp : public QObject {
    Q_OBJECT
    Q_PROPERTY(tw::app::LogStore* logStore READ logStore CONSTANT)

public:
    struct Parts {
        HelperXPC* xpc = nullptr;         ///< none: HelperXPC::shared()
        StatusManager* status = nullptr;  ///< none: StatusManager::shared()
        /// none: DistributedNotificationCenter::defaultCenter()
        platform::DistributedNotificationCenter* notifications = nullptr;
        /// The helper's own bundle; none: the running program's.
        std::optional<platform::Bundle> bundle;
        /// Ends the program; none: QCoreApplication::quit.
        std::function<void()> terminate;
        /// Starts the app of a bundle, detached, the outcome ignored; none: the workspace's.
        std::function<void(const std::filesystem::path& bundle)> openApplication;
    };

    explicit TarnwickHelperApp(Parts parts, QObject* parent = nullptr);
    ~TarnwickHelperApp() override;

    /// Logs the start lines, asks for the state when a connection exists already and observes the notification.
    /// False when the session bus cannot be reached (the reason is logged; the helper then only shows its status).
    bool start();

    /// What a delivered notification does (on the main thread).
    void handleAppStateNotification(const std::optional<std::string>& object);
    /// The notification's object as an AppState; nothing (with the reason in `why`) when it is not one.
    static std::optional<app::AppState> decodeAppState(const std::string& text, std::string* why = nullptr);

    /// Opens the app whose bundle holds the helper's (four path components up).
    Q_INVOKABLE void openMainApp();
    /// Asks the program to end.
    Q_INVOKABLE void quit();

    /// The bundle four components above the helper's: Tarnwick.app for
    /// Tarnwick.app/Contents/Library/LoginItems/TarnwickHelper.app. None when the path is too short.
    static std::optional<std::filesystem::path> mainAppBundle(const std::filesystem::path& helperBundle);

    app::LogStore* logStore() const { return m_logStore; }
    const platform::Bundle& bundle() const { return *m_parts.bundle; }

signals:
    /// After each notification was handled, whatever it said (tests).
    void notificationHandled();

private:
    Parts m_parts;
    app::LogStore* m_logStore;
    std::optional<int> m_observer;
};

/// The two lines of the program's life: "Tarnwick Helper launched" once it runs, "Tarnwick Helper terminated" on
/// every way out (Quit, the app's terminate, SIGTERM or SIGINT).
class AppDelegate : public QObject {
    Q_OBJECT

public:
    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;
    void applicationDidFinishLaunching();
    void applicationWillTerminate();

private:
    int m_signalPipe[2] = {-1, -1};
    bool m_terminated = false;
};

} // namespace tw::helper
