#pragma once

// The app's updater: checks the feed every day (and when the user asks), offers a newer release through the user
// driver (the update window), and on the user's word downloads the package, checks its Ed25519 signature against
// the app's key, hands it to the package manager and relaunches the app.
//
//   check (feed, capped, within its deadline; one the user asked for shows at once and can be cancelled)
//     →  found: the driver asks "Install" or "Later"
//   install: delegate.willDownloadUpdate → download (capped at the announced length, within its deadline, into
//            the cache) → signature → delegate.willInstallUpdate → package manager → relaunch
//   any failure after willDownloadUpdate: delegate.didAbortUpdate, the driver shows the error
//
// A build without a feed or a key does not check at all: a check the user asks for says so.
//
// What the driver shows of an error is a plain sentence; what the network, the disk or the package manager said
// goes to the log.
//
// Everything the controller does and every call it makes to its delegate and driver happens on the owner's thread
// (the app's main thread): network and package-manager results are handed there through `dispatch`. Nothing on
// that thread waits for the network, the disk of a download, or the package manager.

#include "platform/updater/Appcast.h"
#include "platform/updater/PackageInstaller.h"
#include "platform/xpc/WorkQueue.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tw::platform {

class URLSession;

struct UpdaterError {
    enum class Kind {
        feed,      ///< the feed could not be fetched or read
        item,      ///< the newest release is announced wrongly (no https, no length, no signature)
        download,  ///< the package could not be fetched, or its length is not the announced one
        signature, ///< the package's signature does not verify (or the app has no key)
        cache,     ///< the package could not be written to the cache
        install,   ///< the package manager refused or failed
    };
    Kind kind = Kind::feed;
    /// A plain sentence for the person ("The update server could not be reached.").
    std::string description;
    /// What the network, the disk or the package manager said, for the log.
    std::string detail;

    /// Whether the error ended a check (nothing was downloaded), rather than an update under way.
    bool duringCheck() const { return kind == Kind::feed || kind == Kind::item; }
};

/// The kind's name for the log ("feed", "download", ...).
std::string kindName(UpdaterError::Kind kind);

/// What the app does around an update.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    /// Before the download starts.
    virtual void willDownloadUpdate(const AppcastItem&) {}
    /// The same for work that ends later: the package is not installed before `done` has run (owner's thread).
    virtual void willDownloadUpdate(const AppcastItem& item, std::function<void()> done) {
        willDownloadUpdate(item);
        done();
    }
    /// After the signature has verified, before the package manager is called.
    virtual void willInstallUpdate(const AppcastItem&) {}
    /// An update ended with an error after willDownloadUpdate: what was stopped for it must come back.
    virtual void didAbortUpdate(const UpdaterError&) {}
};

enum class UpdateChoice { install, later };

/// The update window.
class UpdaterUserDriver {
public:
    virtual ~UpdaterUserDriver() = default;
    /// A check the user asked for has started (shown at once). `cancel` (owner's thread) ends it: nothing more is
    /// shown for that check.
    virtual void showCheckingForUpdates(std::function<void()> cancel) = 0;
    /// The user asked for a check, but this build has no update feed or key to check with.
    virtual void showUpdatesUnavailable() = 0;
    /// A newer release: the reply (owner's thread, once) says whether to install it now.
    virtual void showUpdateFound(const AppcastItem& item, std::function<void(UpdateChoice)> reply) = 0;
    /// A check the user asked for found nothing newer.
    virtual void showUpdateNotFound() = 0;
    /// Download progress, from 0 to the announced length.
    virtual void showDownloadProgress(std::uint64_t received, std::uint64_t expected) = 0;
    /// The package manager has the package.
    virtual void showInstalling() = 0;
    /// The check the user asked for, or an update under way, failed.
    virtual void showUpdateError(const UpdaterError& error) = 0;
};

struct UpdaterConfiguration {
    /// The feed's https:// address (SUFeedURL) and the key packages are signed with (SUPublicEDKey, base64).
    std::string feedURL;
    std::string publicKey;
    /// The running app's version (CFBundleVersion), compared with the items' tw:version.
    std::string currentVersion;
    /// Downloads and the time of the last check live here (created when needed).
    std::filesystem::path cacheDirectory;
    std::shared_ptr<URLSession> session;
    /// Runs work on the owner's thread, in order.
    std::function<void(std::function<void()>)> dispatch;
    /// After a successful installation: start the new program and end this one.
    std::function<void()> relaunch;
    /// The longest a check may take in all, and a download; a stretch without a byte ends either sooner.
    std::chrono::milliseconds feedDeadline = std::chrono::seconds(30);
    std::chrono::milliseconds downloadDeadline = std::chrono::minutes(20);

    /// Whether the build can check for updates at all: it has a feed and a key.
    bool checksForUpdates() const { return !feedURL.empty() && !publicKey.empty(); }
};

class UpdaterController {
public:
    static constexpr std::chrono::seconds kDefaultCheckInterval{86400};
    /// The longest package accepted, whatever the feed announces.
    static constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;

    /// Created on the owner's thread; `startUpdater` true starts the scheduled checks at once.
    UpdaterController(UpdaterConfiguration configuration, PackageInstaller& installer, UpdaterDelegate* delegate,
                      UpdaterUserDriver* userDriver, bool startUpdater = true);
    ~UpdaterController();
    UpdaterController(const UpdaterController&) = delete;
    UpdaterController& operator=(const UpdaterController&) = delete;

    /// Starts the scheduled checks: the first one interval after the last check (after the first start when there
    /// was none), then every interval.
    void startUpdater();
    void setUpdateCheckInterval(std::chrono::seconds interval);
    std::chrono::seconds updateCheckInterval() const;

    /// False while a check, an offer, a download or an installation is under way.
    bool canCheckForUpdates() const { return m_canCheck; }
    /// Told every change of canCheckForUpdates (owner's thread). Returns the observer's token.
    int addCanCheckObserver(std::function<void(bool)> observer);

    /// A check the user asked for: shown at once, and its outcome is always shown. Nothing while
    /// canCheckForUpdates is false.
    void checkForUpdates();
    /// A scheduled check: only a newer release is shown.
    void checkForUpdatesInBackground();

private:
    void check(bool userInitiated);
    void cancelCheck(std::uint64_t check);
    void feedArrived(bool userInitiated, std::string body);
    void install(const AppcastItem& item);
    void downloaded(const AppcastItem& item, std::string body);
    /// Installs once the package is verified and the delegate's preparation has finished, whichever comes last.
    void installWhenReady();
    void installed(const AppcastItem& item, const std::filesystem::path& file, std::optional<InstallError> error);
    void fail(const UpdaterError& error, bool userInitiated);
    void abort(const UpdaterError& error);
    void setCanCheck(bool value);
    /// Work for the owner's thread that is dropped once the controller has gone.
    void post(std::function<void(UpdaterController&)> work);
    std::filesystem::path lastCheckFile() const;
    void schedulerLoop();

    UpdaterConfiguration m_configuration;
    PackageInstaller& m_installer;
    UpdaterDelegate* m_delegate;
    UpdaterUserDriver* m_driver;
    bool m_canCheck = true;
    bool m_downloading = false;
    /// The check under way: its number (results of earlier, cancelled ones are dropped) and its transfer.
    std::uint64_t m_check = 0;
    std::uint64_t m_checkTask = 0;
    /// The update under way: the delegate's preparation done, and the verified package waiting for it.
    bool m_prepared = false;
    std::optional<std::pair<AppcastItem, std::filesystem::path>> m_verified;
    /// A failure that came before the delegate's preparation finished: told once it has.
    std::optional<UpdaterError> m_pendingAbort;
    std::map<int, std::function<void(bool)>> m_observers;
    int m_nextToken = 1;
    /// Lets late results find out, on the owner's thread, whether the controller is still there.
    std::shared_ptr<UpdaterController*> m_self;

    // The scheduler's thread and what it shares with the owner.
    std::mutex m_scheduleMutex;
    std::condition_variable m_scheduleWake;
    bool m_scheduling = false;
    bool m_stopping = false;
    std::chrono::seconds m_interval = kDefaultCheckInterval;
    std::thread m_scheduler;
    /// Writes and checks downloads away from the owner's thread.
    WorkQueue m_work{"updater"};
};

} // namespace tw::platform
