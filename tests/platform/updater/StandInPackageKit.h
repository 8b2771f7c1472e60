#pragma once

// A stand-in for PackageKit on a private bus: owns org.freedesktop.PackageKit, makes a transaction object for each
// CreateTransaction, and answers InstallFiles with Finished (success, or an error code first when told to refuse;
// never, when told to hold).
// It records every InstallFiles call with the size of each file at the time of the call.

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tw::test {

class StandInPackageKit {
public:
    struct Call {
        std::uint64_t flags = 0;
        std::vector<std::string> files;
        /// Each file's size when the call came (-1: missing).
        std::vector<long long> sizes;
        std::vector<std::string> hints;
    };

    explicit StandInPackageKit(const std::string& busAddress);
    ~StandInPackageKit();

    /// From now on InstallFiles fails with this error text and code (PkErrorEnum; 10: the download failed, 48: not
    /// authorized).
    void refuse(std::string details, std::uint32_t code = 10);
    /// From now on InstallFiles is taken but never finished, as while the user leaves the password prompt open.
    void holdFinished();
    /// Runs at each InstallFiles call, before it answers (on the stand-in's bus thread).
    void onInstall(std::function<void()> hook);
    std::vector<Call> calls() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::unique_ptr<sdbus::IConnection> m_connection;
    std::unique_ptr<sdbus::IObject> m_root;
};

} // namespace tw::test
