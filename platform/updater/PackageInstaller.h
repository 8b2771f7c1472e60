#pragma once

// Installing a downloaded package through the system's package manager: PackageKit's InstallFiles on the system
// bus. PackageKit asks the user for the right to install (polkit) and runs the package's maintainer scripts, which
// restart the filter service. Our own signature check has already passed when a package gets here.

#include "platform/xpc/BusAddress.h"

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
    /// Waits for an installation under way: the package manager is not left half-told.
    ~PackageKitInstaller() override;

    void installFiles(std::vector<std::filesystem::path> files, InstallCompletion completion) override;

    static constexpr const char* kServiceName = "org.freedesktop.PackageKit";
    static constexpr const char* kObjectPath = "/org/freedesktop/PackageKit";
    static constexpr const char* kInterface = "org.freedesktop.PackageKit";
    static constexpr const char* kTransactionInterface = "org.freedesktop.PackageKit.Transaction";

private:
    std::optional<InstallError> run(const std::vector<std::filesystem::path>& files);

    BusAddress m_bus;
    std::mutex m_mutex;
    std::thread m_thread;
};

} // namespace tw::platform
