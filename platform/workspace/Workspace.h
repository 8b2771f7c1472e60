#pragma once

// The user's running programs and starting a program from its bundle: programs are found in /proc (the same user's
// processes whose executable lies in a bundle, Contents/MacOS/<name>, with the bundle identifier asked for), and a
// program is started detached (a session of its own, not a child of the caller), an exec failure reported.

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

    /// `procRoot` is where the processes are listed (tests pass a fixture).
    explicit Workspace(std::filesystem::path procRoot = "/proc");
    static Workspace& shared();

    /// This user's running programs from bundles with the identifier.
    std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier) const;

    /// Starts the program of the bundle at `bundle`, detached, without arguments. The completion runs on the
    /// workspace's own thread.
    void openApplication(const std::filesystem::path& bundle, OpenCompletion completion);

private:
    std::filesystem::path m_procRoot;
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
