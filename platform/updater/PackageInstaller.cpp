#include "platform/updater/PackageInstaller.h"

#include "platform/oslog/OSLog.h"
#include "platform/xpc/BusConnection.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>

namespace tw::platform {

namespace {

// PackageKit's exit values (PkExitEnum) and the error codes told apart (PkErrorEnum).
constexpr std::uint32_t kExitSuccess = 1;
constexpr std::uint32_t kExitCancelled = 3;
constexpr std::uint32_t kErrorTransactionCancelled = 17;
constexpr std::uint32_t kErrorNotAuthorized = 48;
// No transaction flags: not "only trusted", since a local package never comes from a trusted repository; its
// signature was checked by us. PackageKit still asks the user's permission for an untrusted install.
constexpr std::uint64_t kTransactionFlags = 0;
// The user may take a while with the password prompt, and the package's scripts restart the service.
constexpr auto kInstallDeadline = std::chrono::minutes(30);
constexpr auto kCallTimeout = std::chrono::seconds(60);

} // namespace

PackageKitInstaller::PackageKitInstaller(BusAddress bus) : m_bus(std::move(bus)) {}

PackageKitInstaller::~PackageKitInstaller() {
    {
        std::lock_guard lock(m_waitMutex);
        m_stopping = true;
    }
    m_waitChanged.notify_all();
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable()) m_thread.join();
}

void PackageKitInstaller::installFiles(std::vector<std::filesystem::path> files, InstallCompletion completion) {
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable()) m_thread.join(); // the previous one has called its completion already
    m_thread = std::thread([this, files = std::move(files), completion = std::move(completion)] {
        auto error = run(files);
        // An installer that is going away no longer tells anyone: its owner has gone or is going.
        if (stopping()) return;
        if (completion) completion(std::move(error));
    });
}

bool PackageKitInstaller::stopping() {
    std::lock_guard lock(m_waitMutex);
    return m_stopping;
}

std::optional<InstallError> PackageKitInstaller::run(const std::vector<std::filesystem::path>& files) {
    std::vector<std::string> paths;
    for (const auto& f : files)
        paths.push_back(f.string());
    try {
        std::unique_ptr<sdbus::IConnection> connection =
            m_bus.isSystem() ? sdbus::createSystemBusConnection() : connectToBusAt(m_bus.address);
        auto packageKit = sdbus::createProxy(*connection, kServiceName, kObjectPath);
        sdbus::ObjectPath transactionPath;
        packageKit->callMethod("CreateTransaction")
            .onInterface(kInterface)
            .withTimeout(kCallTimeout)
            .storeResultsTo(transactionPath);

        std::optional<std::uint32_t> exitCode;
        std::optional<std::uint32_t> errorCode;
        std::string errorDetails;
        auto transaction = sdbus::createProxy(*connection, kServiceName, transactionPath);
        transaction->uponSignal("ErrorCode")
            .onInterface(kTransactionInterface)
            .call([&](const std::uint32_t& code, const std::string& details) {
                std::lock_guard lock(m_waitMutex);
                if (errorCode) return;
                errorCode = code;
                errorDetails = details + " (code " + std::to_string(code) + ")";
            });
        transaction->uponSignal("Finished")
            .onInterface(kTransactionInterface)
            .call([&](const std::uint32_t& exit, const std::uint32_t&) {
                std::lock_guard lock(m_waitMutex);
                exitCode = exit;
                m_waitChanged.notify_all();
            });
        transaction->finishRegistration();
        connection->enterEventLoopAsync();
        struct LeaveLoop {
            sdbus::IConnection& c;
            ~LeaveLoop() { c.leaveEventLoop(); }
        } leave{*connection};

        const InstallError stopped{InstallError::Reason::stopped, "The installation was stopped"};
        if (stopping()) return stopped;
        try {
            // Lets PackageKit ask the user through the desktop's polkit agent.
            transaction->callMethod("SetHints")
                .onInterface(kTransactionInterface)
                .withTimeout(kCallTimeout)
                .withArguments(std::vector<std::string>{"interactive=true"});
        } catch (const sdbus::Error& e) {
            oslog::defaultLog().info("Updater: PackageKit took no hints: %{public}s", e.getMessage());
        }
        if (stopping()) return stopped;
        oslog::defaultLog().info("Updater: Installing %{public}s through PackageKit", paths.empty() ? "" : paths[0]);
        try {
            transaction->callMethod("InstallFiles")
                .onInterface(kTransactionInterface)
                .withTimeout(kCallTimeout)
                .withArguments(kTransactionFlags, paths);
        } catch (const sdbus::Error& e) {
            // A PackageKit that checks the user's right before taking the call refuses the call itself.
            const std::string name = e.getName();
            const bool refused = name.find("RefusedByPolicy") != std::string::npos ||
                                 name.find("NotAuthorized") != std::string::npos ||
                                 name.find("AccessDenied") != std::string::npos;
            return InstallError{refused ? InstallError::Reason::notAuthorized : InstallError::Reason::failed,
                                "PackageKit refused InstallFiles: " + name + ": " + e.getMessage()};
        }

        // The wait also ends when the installer goes away: PackageKit carries on with the installation on its own,
        // and its outcome is dropped.
        std::unique_lock lock(m_waitMutex);
        if (!m_waitChanged.wait_for(lock, kInstallDeadline, [&] { return exitCode.has_value() || m_stopping; })) {
            return InstallError{InstallError::Reason::timedOut, "PackageKit did not finish the installation within " +
                                                                    std::to_string(kInstallDeadline.count()) +
                                                                    " minutes"};
        }
        if (!exitCode) return stopped;
        if (*exitCode == kExitSuccess) return std::nullopt;
        const std::string said = "PackageKit finished with exit " + std::to_string(*exitCode) +
                                 (errorDetails.empty() ? "" : ": " + errorDetails);
        if (errorCode == kErrorNotAuthorized) return InstallError{InstallError::Reason::notAuthorized, said};
        if (*exitCode == kExitCancelled || errorCode == kErrorTransactionCancelled)
            return InstallError{InstallError::Reason::cancelled, said};
        return InstallError{InstallError::Reason::failed, said};
    } catch (const sdbus::Error& e) {
        return InstallError{InstallError::Reason::unavailable,
                            "PackageKit cannot be reached: " + e.getName() + ": " + e.getMessage()};
    }
}

} // namespace tw::platform
