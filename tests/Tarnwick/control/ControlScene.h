#pragma once

// A world for the app's control objects against the real filter extension:
//
//   - a private "system" bus with a system bus's default policy, the packaged policy of the extension, the group
//     "tarnwick" (for the bus daemon only) and a service directory, so that the bus starts the extension on
//     demand from the app tree's bundle, inside a throwaway network namespace (its firewall rules stay there);
//   - a private session bus for the notifications to the helper and to the user;
//   - containers under a temporary directory (TARNWICK_CONTAINER_ROOT) for the app and the extension.
//
// The control objects under test get an AppPlatform bound to these (platform()). Whatever the extension logs goes
// to extensionLog().

#include "Tarnwick/control/AppPlatform.h"
#include "platform/oslog/OSLog.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tw::test {

inline constexpr const char* kMachServiceName = "Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter";

class ControlScene {
public:
    /// Why the scene cannot be built here (not root, no namespaces, no bus daemon, no setpriv).
    static std::optional<std::string> unavailableReason();

    /// Builds the buses and the namespace; the app's bundle tree is `appBundle` (…/Tarnwick.app), whose extension
    /// the service file starts. Check ok() afterwards.
    explicit ControlScene(const std::filesystem::path& appBundle);
    /// Stops the extension (however it was started), then the buses.
    ~ControlScene();
    ControlScene(const ControlScene&) = delete;
    ControlScene& operator=(const ControlScene&) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }

    const std::string& systemBus() const { return m_system->address(); }
    const std::string& sessionBus() const { return m_session->address(); }
    const std::filesystem::path& directory() const { return m_dir.path(); }
    /// The group id that the bus knows as "tarnwick".
    gid_t tarnwickGroup() const { return m_gid; }

    /// The app's services over the scene (a fresh filter manager and request manager each time it is built).
    app::AppPlatform& platform() { return *m_platform; }

    /// The service file that lets the bus start `program` (default: the app tree's extension); removing it makes
    /// the extension unknown to the bus. Both return once the bus has read its service directory again.
    void writeServiceFile(const std::filesystem::path& program = {});
    void removeServiceFile();
    /// Whether the bus lists the extension's name as activatable.
    bool activatable() const;
    /// Has the bus start the extension (as any client may) and waits until it answers.
    bool startExtension();
    /// Starts an extension program in the namespace without the bus (an older version already running).
    void startExtensionDirectly(const std::filesystem::path& program);
    /// Stops every extension process in the namespace.
    void stopExtension();
    /// The process that owns the extension's name, if any.
    std::optional<pid_t> extensionPid() const;

    std::filesystem::path extensionBundle() const;
    std::filesystem::path filterConfigurationPath() const;
    /// Writes the filter configuration file as the extension keeps it.
    void writeFilterConfiguration(const std::string& json);
    std::string filterConfiguration() const;
    std::string extensionLog() const;
    /// Waits until the extension logged the text (a start-up wait: generous).
    bool waitForExtensionLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    void waitForActivatable(bool listed);

    std::string m_error;
    TempDir m_dir{"tw-control"};
    std::filesystem::path m_appBundle;
    gid_t m_gid = 0;
    std::unique_ptr<PrivateBus> m_system;
    std::unique_ptr<PrivateBus> m_session;
    std::unique_ptr<testing::Netns> m_netns;
    std::unique_ptr<ChildProcess> m_direct;
    std::unique_ptr<platform::FilterManager> m_filterManager;
    std::unique_ptr<platform::SystemExtensionManager> m_systemExtensions;
    std::unique_ptr<platform::DistributedNotificationCenter> m_center;
    std::unique_ptr<platform::UserNotificationCenter> m_notifications;
    std::unique_ptr<app::AppPlatform> m_platform;
};

/// The log lines of the app's logger written while it lives (messages only, in order).
class AppLines {
public:
    AppLines();
    ~AppLines();
    std::vector<std::string> all() const;
    bool contains(const std::string& line) const;
    int count(const std::string& line) const;
    /// The lines starting with the prefix.
    std::vector<std::string> startingWith(const std::string& prefix) const;
    /// The level of the first such line.
    std::optional<oslog::Level> levelOf(const std::string& line) const;
    void clear();

private:
    struct State;
    std::shared_ptr<State> m_state;
    int m_token = 0;
};

/// Calls of the helper notification seen on a session bus.
class HelperWatch {
public:
    explicit HelperWatch(const std::string& sessionBus);
    /// The objects (AppState JSON) received so far.
    std::vector<std::string> received() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::unique_ptr<platform::DistributedNotificationCenter> m_center;
};

} // namespace tw::test
