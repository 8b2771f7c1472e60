#pragma once

// Installing a downloaded package through the system's package manager: PackageKit's InstallFiles on the system
// bus. PackageKit asks the user for the right to install (polkit) and runs the package's maintainer scripts, which
// restart the filter service. Our own signature check has already passed when a package gets here.

#include "platform/xpc/BusAddress.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tw::platform {

struct InstallError {
    enum class Reason {
        unavailable,   ///< the package manager cannot be reached
        notAuthorized, ///< the user was not allowed, or gave up at the password prompt
        cancelled,     ///< the installation was cancelled
        timedOut,      ///< the package manager did not finish in time
        stopped,       ///< the installer went away first
        failed,        ///< the package manager refused or failed otherwise
    };
    Reason reason = Reason::failed;
    /// What the package manager said, for the log.
    std::string description;
};

using InstallCompletion = std::function<void(std::optional<InstallError>)>;

class PackageInstaller {
public:
    virtual ~PackageInstaller() = default;
    /// Installs the package files; the completion runs once, on a thread of the installer's, with nothing on
    /// success.
    virtual void installFiles(std::vector<std::filesystem::path> files, InstallCompletion completion) = 0;
};

class PackageKitInstaller final : public PackageInstaller {
public:
    /// PackageKit on the given bus (the system bus in production, a private one in tests).
    explicit PackageKitInstaller(BusAddress bus = BusAddress::system());
    /// Stops waiting for an installation under way and drops its completion. A bus call already made is waited
    /// for (the package manager is not left half-told), so this takes at most one call's timeout.
    ~PackageKitInstaller() override;

    void installFiles(std::vector<std::filesystem::path> files, InstallCompletion completion) override;

    static constexpr const char* kServiceName = "org.freedesktop.PackageKit";
    static constexpr const char* kObjectPath = "/org/freedesktop/PackageKit";
    static constexpr const char* kInterface = "org.freedesktop.PackageKit";
    static constexpr const char* kTransactionInterface = "org.freedesktop.PackageKit.Transaction";

private:
    std::optional<InstallError> run(const std::vector<std::filesystem::path>& files);
    /// The installer is going away: no further bus call is made and no completion is called.
    bool stopping();

    BusAddress m_bus;
    std::mutex m_mutex;
    std::thread m_thread;
    /// What the install thread waits on: PackageKit's Finished signal, or the installer going away.
    std::mutex m_waitMutex;
    std::condition_variable m_waitChanged;
    bool m_stopping = false;
};

} // namespace tw::platform
