#pragma once

// The programs running in this login session and starting a program from its bundle. A session is its session bus:
// each of our programs owns its bundle identifier as a name there (one copy per session), so the name's owner is the
// program that runs. A program is started detached (a session of its own, not a child of the caller), an exec
// failure reported.

#include "platform/xpc/WorkQueue.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tw::platform {

struct RunningApplication {
    pid_t processIdentifier = 0;
    std::string bundleIdentifier;
    std::filesystem::path bundleURL;
    std::filesystem::path executableURL;
};

class Workspace {
public:
    /// Completion of openApplication: the started program, or why it could not start.
    using OpenCompletion = std::function<void(std::optional<RunningApplication>, std::optional<std::string> error)>;
    using RunningCompletion = std::function<void(std::vector<RunningApplication>)>;

    /// Programs count as running when they run in the session of the bus at `sessionBus` (the session bus of the
    /// environment when none is given); `procRoot` is where processes are listed (tests pass a fixture).
    explicit Workspace(std::filesystem::path procRoot = "/proc", std::optional<std::string> sessionBus = std::nullopt);
    static Workspace& shared();

    /// The programs with the bundle identifier that run in this session: the owner of the identifier's name on the
    /// session bus. Besides, a program that does not own the name (one still starting, or one of a version that
    /// did not take it) counts when it is this user's, lies in a bundle with the identifier and was given this
    /// session bus (DBUS_SESSION_BUS_ADDRESS). A program of another session is not running here. Waits on the bus
    /// (a few seconds at most): not for the main thread.
    std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier) const;
    /// The same, looked up on the workspace's own thread, where `completion` runs.
    void runningApplications(const std::string& bundleIdentifier, RunningCompletion completion);

    /// Starts the program of the bundle at `bundle`, detached, without arguments. The completion runs on the
    /// workspace's own thread.
    void openApplication(const std::filesystem::path& bundle, OpenCompletion completion);

private:
    std::optional<RunningApplication> nameOwner(const std::string& bundleIdentifier) const;
    std::vector<RunningApplication> sessionProcesses(const std::string& bundleIdentifier) const;

    std::filesystem::path m_procRoot;
    std::optional<std::string> m_sessionBus;
    WorkQueue m_launcher{"com.tarnwick.workspace"};
};

/// A program started at login: a desktop entry in $XDG_CONFIG_HOME/autostart (~/.config/autostart by default) named
/// after the login item's bundle identifier, starting the program of the bundle with that identifier in the app's
/// Contents/Library/LoginItems.
class LoginItem {
public:
    LoginItem(std::string identifier, std::filesystem::path appBundle);

    /// $XDG_CONFIG_HOME/autostart/<identifier>.desktop.
    std::filesystem::path desktopEntryPath() const;
    /// Writes the entry. Nothing when done, else why not (no such login item, the file cannot be written).
    std::optional<std::string> registerItem() const;

    /// The autostart directory of the environment.
    static std::filesystem::path autostartDirectory();
    /// A program path as one argument of a desktop entry's Exec key.
    static std::string quoteExec(const std::string& program);

private:
    std::string m_identifier;
    std::filesystem::path m_appBundle;
};

} // namespace tw::platform
