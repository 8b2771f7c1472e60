/*
 * Takes an update from the feed to an installed package. A check, asked for by a person or the
 * scheduler thread, fetches the feed, picks its newest item and offers it; once accepted, the
 * package is downloaded, verified and saved on a work queue, then given to the installer. Results
 * from other threads return through the configuration's dispatch and find the controller by weak
 * pointer, so they are dropped once it is gone. m_canCheck stays false from the start of a check
 * until its outcome is settled, and m_downloading marks the part from acceptance to installation
 * or abort.
 */
#include "platform/updater/UpdaterController.h"

#include "base/ReplaceFile.h"
#include "platform/oslog/OSLog.h"
#include "platform/updater/UpdateSignature.h"
#include "platform/urlsession/URLSession.h"

#include <algorithm>
#include <fstream>

namespace tw::platform {

namespace fs = std::filesystem;

namespace {

const oslog::Logger& log() {
    return oslog::defaultLog();
}

// The longest stretch without a byte, within the overall deadlines of the configuration.
constexpr std::chrono::milliseconds kFeedIdleTimeout = std::chrono::seconds(20);
constexpr std::chrono::milliseconds kDownloadIdleTimeout = std::chrono::seconds(60);

constexpr const char* kUnreachable = "The update server could not be reached.";

/// What a person is told of a transfer that failed; libcurl's words go to the log.
std::string transferSentence(const URLError& error, bool download) {
    // There is no default case, so a compiler that warns about unhandled enum values points here
    // when a code is added.
    switch (error.code) {
    case URLErrorCode::timedOut:
        return download ? "The download did not finish in time." : "The update server did not answer in time.";
    case URLErrorCode::tlsFailure:
        return "The update server's identity could not be verified.";
    case URLErrorCode::invalidURL:
        return download ? "The update's address is not valid." : "This build's update address is not valid.";
    // The limit differs by use: a download may not exceed the length its feed item announces, a
    // feed not kMaxAppcastBytes.
    case URLErrorCode::bodyTooLarge:
        return download ? "The download is larger than announced."
                        : "The update information from the server could not be read.";
    case URLErrorCode::cancelled:
        return download ? "The download was stopped." : "The check was stopped.";
    case URLErrorCode::cannotConnect:
    case URLErrorCode::socketMark:
    case URLErrorCode::other:
        break;
    }
    return kUnreachable;
}

/// What a person is told of an answer other than 200.
std::string statusSentence(long status) {
    if (status == 401 || status == 403 || status == 407) return "Authentication was refused by the update server.";
    return "The update server answered with an error.";
}

// Gives the sentence for the user; the package manager's own description goes into the error's
// detail for the log.
std::string installSentence(InstallError::Reason reason) {
    switch (reason) {
    case InstallError::Reason::unavailable:
        return "The system's package manager could not be reached.";
    case InstallError::Reason::notAuthorized:
        return "Authentication was refused.";
    case InstallError::Reason::cancelled:
        return "The installation was cancelled.";
    case InstallError::Reason::timedOut:
        return "The package manager did not finish the installation in time.";
    case InstallError::Reason::stopped:
        return "The installation was stopped.";
    case InstallError::Reason::failed:
        break;
    }
    return "The package manager could not install the update.";
}

/// A file name from the feed's version: only characters that cannot leave the directory or confuse a tool.
std::string safeName(std::string_view text) {
    // Replaces byte by byte and cuts at 64: "2.0/../x" becomes "2.0_.._x", and a two-byte UTF-8
    // letter becomes two underscores. A leading dot, which would make a hidden file, or an empty
    // text gets a "v" in front: ".5" becomes "v.5".
    std::string out;
    for (char c : text.substr(0, 64)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        out += plain ? c : '_';
    }
    if (out.empty() || out[0] == '.') out.insert(0, "v");
    return out;
}

/// Writes the bytes whole (owner-only) to `path`, creating its directory first.
std::optional<std::string> writeFile(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    // A directory that exists already is no error here, so repeated writes pass.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return "Cannot create " + path.parent_path().string() + ": " + ec.message();
    auto written = replaceFile(path, bytes, {.mode = 0600});
    if (!written.ok()) return written.error;
    return std::nullopt;
}

} // namespace

std::string kindName(UpdaterError::Kind kind) {
    switch (kind) {
    case UpdaterError::Kind::feed:
        return "feed";
    case UpdaterError::Kind::item:
        return "item";
    case UpdaterError::Kind::download:
        return "download";
    case UpdaterError::Kind::signature:
        return "signature";
    case UpdaterError::Kind::cache:
        return "cache";
    case UpdaterError::Kind::install:
        return "install";
    }
    return "?";
}

// The delegate and the driver may be null. m_self holds a plain pointer to the controller;
// callbacks keep weak pointers to it and do nothing once it has been reset. The scheduler thread
// starts at once but sleeps until startUpdater() or the destructor wakes it, and it starts in the
// body, after the session has been filled in.
UpdaterController::UpdaterController(UpdaterConfiguration configuration, PackageInstaller& installer,
                                     UpdaterDelegate* delegate, UpdaterUserDriver* userDriver, bool start)
    : m_configuration(std::move(configuration)), m_installer(installer), m_delegate(delegate), m_driver(userDriver),
      m_self(std::make_shared<UpdaterController*>(this)) {
    if (!m_configuration.session) m_configuration.session = URLSession::shared();
    m_scheduler = std::thread([this] { schedulerLoop(); });
    if (start) startUpdater();
}

// The order matters. The scheduler thread and the work queue both call post(), which reads m_self,
// so both must have ended before m_self is reset. A callback that has locked m_self keeps the
// pointer alive but not the controller, so destruction must not overlap with dispatched work.
UpdaterController::~UpdaterController() {
    {
        std::lock_guard lock(m_scheduleMutex);
        m_stopping = true;
    }
    m_scheduleWake.notify_all();
    m_scheduler.join();
    m_work.shutdown();
    m_self.reset(); // results still on their way are dropped
}

// Carries work from the scheduler thread or the work queue to wherever dispatch runs it. The weak
// pointer is locked only when the work runs, so work still waiting when the controller goes does
// nothing.
void UpdaterController::post(std::function<void(UpdaterController&)> work) {
    std::weak_ptr<UpdaterController*> weak = m_self;
    m_configuration.dispatch([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(**self);
    });
}

void UpdaterController::startUpdater() {
    if (!m_configuration.checksForUpdates()) {
        // Nothing to ask: a build made without a feed address or a signing key.
        log().notice("Updater: This build has no update %{public}s: it does not check for updates",
                     m_configuration.feedURL.empty() ? "feed" : "key");
        return;
    }
    {
        std::lock_guard lock(m_scheduleMutex);
        m_scheduling = true;
    }
    m_scheduleWake.notify_all();
}

void UpdaterController::setUpdateCheckInterval(std::chrono::seconds interval) {
    {
        std::lock_guard lock(m_scheduleMutex);
        // At least one second: with zero or less the next check would be due at once, each time,
        // and the scheduler would never sleep.
        m_interval = std::max(interval, std::chrono::seconds(1));
    }
    // Makes the scheduler work out the due time again. Going from a day to an hour, with the last
    // check two hours ago, makes a check due immediately.
    m_scheduleWake.notify_all();
}

std::chrono::seconds UpdaterController::updateCheckInterval() const {
    std::lock_guard lock(const_cast<std::mutex&>(m_scheduleMutex));
    return m_interval;
}

// Holds one decimal number, the seconds since the system clock's epoch, and a newline.
fs::path UpdaterController::lastCheckFile() const {
    return m_configuration.cacheDirectory / "LastUpdateCheck";
}

// The scheduler keeps the time of the last scheduled check in a file, so a daily check happens daily even for an
// app that is started anew every day. A first start counts as a check: nothing goes out at a first start.
void UpdaterController::schedulerLoop() {
    using Clock = std::chrono::system_clock;
    // Held while the flags and the interval are read, and let go around file access and post(), so
    // a caller setting the interval does not wait for the disk.
    std::unique_lock lock(m_scheduleMutex);
    m_scheduleWake.wait(lock, [this] { return m_scheduling || m_stopping; });
    if (m_stopping) return;
    auto readLast = [this]() -> std::optional<Clock::time_point> {
        std::ifstream in(lastCheckFile());
        long long seconds = 0;
        // A missing file, text that is not a number, zero and negative values are all treated as
        // no earlier check.
        if (in >> seconds && seconds > 0) return Clock::time_point(std::chrono::seconds(seconds));
        return std::nullopt;
    };
    auto writeLast = [this](Clock::time_point when) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
        if (auto error = writeFile(lastCheckFile(), std::to_string(seconds) + "\n")) {
            log().error("Updater: %{public}s", *error);
        }
    };
    lock.unlock();
    auto last = readLast();
    if (!last) {
        last = Clock::now();
        writeLast(*last);
    }
    lock.lock();
    while (!m_stopping) {
        // The wait can end at the due time, on a notification or for no reason; in each case the
        // loop starts over with a fresh clock reading and the current interval. A last check at
        // 10:00 with an interval of one hour is due at 11:00; setting the interval to two hours
        // meanwhile moves that to 12:00.
        const auto now = Clock::now();
        // A clock set back leaves the last check "in the future": counted from now instead.
        if (*last > now) last = now;
        const auto due = *last + m_interval;
        if (now < due) {
            m_scheduleWake.wait_until(lock, due);
            continue;
        }
        // Counted from now and not from the due time, so a computer asleep for three intervals
        // makes one check on waking, not three. It is recorded before the check goes out, so a
        // failed check is not repeated until the next interval.
        last = now;
        lock.unlock();
        writeLast(now);
        // check() uses its state without a lock, so the scheduler must not call it from its own
        // thread.
        post([](UpdaterController& c) { c.checkForUpdatesInBackground(); });
        lock.lock();
    }
}

// The observer hears of later changes; the present value is not reported to it.
int UpdaterController::addCanCheckObserver(std::function<void(bool)> observer) {
    const int token = m_nextToken++;
    m_observers.emplace(token, std::move(observer));
    return token;
}

void UpdaterController::setCanCheck(bool value) {
    if (m_canCheck == value) return;
    // Set before the observers run, so one that starts a check on hearing true is not turned away.
    m_canCheck = value;
    auto observers = m_observers; // an observer may add another
    for (auto& [token, observer] : observers)
        observer(value);
}

void UpdaterController::checkForUpdates() {
    check(true);
}

void UpdaterController::checkForUpdatesInBackground() {
    check(false);
}

// Shared by both kinds of check. `userInitiated` decides whether the driver shows that checking is
// under way, that nothing was found, or that the check failed; a background check leaves these to
// the log. A new version is offered in both cases. A request made while a check or an update is
// under way is dropped.
void UpdaterController::check(bool userInitiated) {
    if (!m_canCheck) return;
    if (!m_configuration.checksForUpdates()) {
        if (userInitiated && m_driver) m_driver->showUpdatesUnavailable();
        return;
    }
    setCanCheck(false);
    // Numbers this check, so that an answer can be told from one that belongs to a cancelled
    // check.
    const std::uint64_t check = ++m_check;
    log().info("Updater: Checking %{public}s", m_configuration.feedURL);
    URLRequest request;
    request.url = m_configuration.feedURL;
    // The idle limit never exceeds the overall one: a feed deadline of 5 seconds lowers the 20 to
    // 5.
    request.timeout = std::min(kFeedIdleTimeout, m_configuration.feedDeadline);
    request.deadline = m_configuration.feedDeadline;
    request.maxBodyBytes = kMaxAppcastBytes;
    // The completion may run on another thread after the controller is gone, so it holds copies of
    // these two and does not touch `this`.
    std::weak_ptr<UpdaterController*> weak = m_self;
    auto dispatch = m_configuration.dispatch;
    m_checkTask =
        m_configuration.session->dataTask(std::move(request), [weak, dispatch, userInitiated, check](URLResult result) {
            dispatch([weak, userInitiated, check, result = std::move(result)]() mutable {
                auto self = weak.lock();
                if (!self) return;
                UpdaterController& c = **self;
                if (check != c.m_check) return; // cancelled
                c.m_checkTask = 0;
                if (!result) {
                    c.fail({UpdaterError::Kind::feed, transferSentence(result.error(), false),
                            "The feed could not be fetched: " + result.error().description},
                           userInitiated);
                } else if (result->statusCode != 200) {
                    c.fail({UpdaterError::Kind::feed, statusSentence(result->statusCode),
                            "The feed answered with status " + std::to_string(result->statusCode)},
                           userInitiated);
                } else {
                    c.feedArrived(userInitiated, std::move(result->body));
                }
            });
        });
    if (userInitiated && m_driver) {
        // The cancel action carries this check's number, so using it late cannot stop a newer
        // check.
        m_driver->showCheckingForUpdates([weak, check] {
            if (auto self = weak.lock()) (**self).cancelCheck(check);
        });
    }
}

void UpdaterController::cancelCheck(std::uint64_t check) {
    if (check != m_check || m_checkTask == 0) return; // its answer has come already
    // Needed besides cancel(): the answer may already be waiting in dispatch, where the session
    // can no longer stop it.
    ++m_check;                                        // what still arrives for it is dropped
    m_configuration.session->cancel(m_checkTask);
    m_checkTask = 0;
    log().info("Updater: Check cancelled");
    setCanCheck(true);
}

void UpdaterController::feedArrived(bool userInitiated, std::string body) {
    auto items = parseAppcast(body);
    if (!items) {
        return fail({UpdaterError::Kind::feed, "The update information from the server could not be read.",
                     "The feed is not readable: " + items.error().description},
                    userInitiated);
    }
    // The order of items in the feed does not matter. When two compare equal, the earlier one
    // stays.
    const AppcastItem* newest = nullptr;
    for (const auto& item : *items) {
        if (!newest || compareVersions(item.version, newest->version) > 0) newest = &item;
    }
    // An empty feed, or one whose newest item is this version or an older one, ends as no update,
    // so nothing is ever downgraded.
    if (!newest || compareVersions(newest->version, m_configuration.currentVersion) <= 0) {
        log().info("Updater: No update (this is version %{public}s)", m_configuration.currentVersion);
        setCanCheck(true);
        if (userInitiated && m_driver) m_driver->showUpdateNotFound();
        return;
    }
    // A copy, because `newest` points into `items`, which ends with this method, while the
    // callbacks below need the item later.
    const AppcastItem item = *newest;
    log().info("Updater: Version %{public}s (%{public}s) is available", item.displayVersion(), item.version);
    // What the offer promises must hold before the user is asked: a package that cannot be installed is no offer.
    std::string wrong, sentence;
    if (item.url.rfind("https://", 0) != 0) {
        wrong = "The update is not offered over https";
        sentence = "The new version is not offered over a secure connection, so it cannot be installed.";
    } else if (item.length == 0 || item.length > kMaxPackageBytes) {
        wrong = "The update's announced length is missing or too large";
        sentence = "The new version is announced incompletely, so it cannot be installed.";
    } else if (item.edSignature.empty()) {
        wrong = "The update is not signed";
        sentence = "The new version is not signed, so it cannot be installed.";
    } else if (!ed25519SignatureBytes(item.edSignature)) {
        // Only the form is tested here, 64 bytes in base64; whether it fits the package and the
        // key shows after the download.
        wrong = "The update's signature is malformed";
        sentence = "The new version is not signed, so it cannot be installed.";
    }
    if (!wrong.empty()) {
        return fail({UpdaterError::Kind::item, sentence, wrong + " (version " + item.version + ", " + item.url + ")"},
                    userInitiated);
    }

    // Without a driver there is nobody to ask, so the update goes ahead. With one, m_canCheck
    // stays false while the offer is open.
    if (!m_driver) return install(item);
    m_driver->showUpdateFound(item, [weak = std::weak_ptr<UpdaterController*>(m_self), item](UpdateChoice choice) {
        auto self = weak.lock();
        if (!self) return;
        UpdaterController& c = **self;
        // An answer sets one of these flags at once: accepting raises m_downloading, any other
        // choice raises m_canCheck.
        if (c.m_canCheck || c.m_downloading) return; // answered already
        if (choice == UpdateChoice::install) {
            c.install(item);
        } else {
            log().info("Updater: Update to %{public}s postponed", item.displayVersion());
            c.setCanCheck(true);
        }
    });
}

// Starts two things side by side: the delegate's preparation and the download. Each calls
// installWhenReady() when it is done, and the later of the two sets off the installation. The
// state of an earlier attempt is cleared first, because the delegate may report ready before
// willDownloadUpdate() even returns.
void UpdaterController::install(const AppcastItem& item) {
    m_downloading = true;
    m_prepared = false;
    m_verified.reset();
    m_pendingAbort.reset();
    if (m_delegate) {
        m_delegate->willDownloadUpdate(item, [weak = std::weak_ptr<UpdaterController*>(m_self)] {
            auto self = weak.lock();
            // Once m_prepared is set, a repeated ready call does nothing, so it cannot start a
            // second installation.
            if (!self || (**self).m_prepared) return;
            UpdaterController& c = **self;
            c.m_prepared = true;
            if (c.m_pendingAbort) {
                // What the preparation stopped comes back only now that it has finished stopping.
                auto error = std::move(*c.m_pendingAbort);
                c.m_pendingAbort.reset();
                // The delegate needs no test for null: this callback exists only because a
                // delegate was given it. These two calls are the ones abort() put off.
                c.m_delegate->didAbortUpdate(error);
                c.setCanCheck(true);
                return;
            }
            c.installWhenReady();
        });
    } else {
        m_prepared = true;
    }
    if (m_driver) m_driver->showDownloadProgress(0, item.length);

    URLRequest request;
    request.url = item.url;
    request.timeout = std::min(kDownloadIdleTimeout, m_configuration.downloadDeadline);
    request.deadline = m_configuration.downloadDeadline;
    // Stops a body longer than announced while it is still arriving; a shorter one is caught by
    // the size test in the completion. Together they let through exactly item.length bytes.
    request.maxBodyBytes = item.length;
    // Progress goes to the owner's thread at most once per percent.
    auto lastPercent = std::make_shared<std::uint64_t>(0);
    std::weak_ptr<UpdaterController*> weak = m_self;
    auto dispatch = m_configuration.dispatch;
    const std::uint64_t expected = item.length;
    request.progress = [weak, dispatch, lastPercent, expected](std::size_t received) {
        // `expected` is not zero, because feedArrived() refuses items without a length. Whole
        // percents: 1,500,000 of 60,000,000 bytes gives 2, and nothing is sent on until that
        // number changes.
        const std::uint64_t percent = received * 100 / expected;
        if (percent == *lastPercent) return;
        *lastPercent = percent;
        dispatch([weak, received, expected] {
            auto self = weak.lock();
            // Progress still waiting in dispatch after an abort must not bring the display back.
            if (self && (**self).m_downloading && (**self).m_driver)
                (**self).m_driver->showDownloadProgress(received, expected);
        });
    };
    m_configuration.session->dataTask(std::move(request), [weak, dispatch, item](URLResult result) {
        dispatch([weak, item, result = std::move(result)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            UpdaterController& c = **self;
            if (!result) {
                return c.abort({UpdaterError::Kind::download, transferSentence(result.error(), true),
                                result.error().code == URLErrorCode::bodyTooLarge
                                    ? "The update is longer than announced (" + std::to_string(item.length) + " bytes)"
                                    : "The update could not be downloaded: " + result.error().description});
            }
            // Tested before the size, so an error page is reported by its status and not as an
            // incomplete download.
            if (result->statusCode != 200) {
                return c.abort({UpdaterError::Kind::download, statusSentence(result->statusCode),
                                "The update's address " + item.url + " answered with status " +
                                    std::to_string(result->statusCode)});
            }
            if (result->body.size() != item.length) {
                return c.abort({UpdaterError::Kind::download, "The download was incomplete.",
                                "The update is shorter than announced (" + std::to_string(result->body.size()) +
                                    " of " + std::to_string(item.length) + " bytes)"});
            }
            c.downloaded(item, std::move(result->body));
        });
    });
}

void UpdaterController::downloaded(const AppcastItem& item, std::string body) {
    // Checking and writing up to hundreds of megabytes happens beside the owner's thread.
    const fs::path file = m_configuration.cacheDirectory / ("Tarnwick-" + safeName(item.version) + ".deb");
    // The body is moved, not copied, into the task, and the key is copied, so the task does not
    // read the configuration from another thread.
    m_work.async([this, item, file, publicKey = m_configuration.publicKey, body = std::move(body)] {
        std::optional<UpdaterError> error;
        // Verification comes before writing, so bytes that fail it never reach the cache file.
        auto verified = verifyEd25519(publicKey, item.edSignature, body);
        if (!verified) {
            error =
                UpdaterError{UpdaterError::Kind::signature, "The downloaded update is not signed with this app's key.",
                             "The update's signature is not valid: " + verified.error().description};
        } else if (auto written = writeFile(file, body)) {
            error =
                UpdaterError{UpdaterError::Kind::cache, "The update could not be saved on this computer.", *written};
        }
        // The queue is shut down before the controller goes, so `this` still holds here; the result itself checks.
        post([item, file, error](UpdaterController& c) {
            // An update given up in the meantime no longer wants this result.
            if (!c.m_downloading) return;
            if (error) return c.abort(*error);
            log().info("Updater: Signature verified for %{public}s", item.displayVersion());
            // The file's path is kept with its item until the preparation is finished too.
            c.m_verified.emplace(item, file);
            c.installWhenReady();
        });
    });
}

void UpdaterController::installWhenReady() {
    // Called once by the preparation and once by the download; the first call finds the other half
    // missing and returns.
    if (!m_prepared || !m_verified) return;
    // Plain variables, not a structured binding: the lambdas below capture them, which clang 14 (the fuzz
    // preset's compiler) refuses for bindings.
    AppcastItem item = std::move(m_verified->first);
    fs::path file = std::move(m_verified->second);
    // Moving out of the pair leaves the optional full, so it has to be emptied for a further call
    // to stop at the test above.
    m_verified.reset();
    // The delegate hears of the installation before the installer is called, so it can still act
    // on the running version.
    if (m_delegate) m_delegate->willInstallUpdate(item);
    if (m_driver) m_driver->showInstalling();
    auto dispatch = m_configuration.dispatch;
    m_installer.installFiles({file}, [weak = std::weak_ptr<UpdaterController*>(m_self), dispatch, item,
                                      file](std::optional<InstallError> failure) {
        // The installer calls back on a thread of its own, while installed() changes state that
        // belongs to the dispatch thread.
        dispatch([weak, item, file, failure] {
            if (auto self = weak.lock()) (**self).installed(item, file, failure);
        });
    });
}

void UpdaterController::installed(const AppcastItem& item, const fs::path& file, std::optional<InstallError> error) {
    std::error_code ec;
    // The package is removed after success and failure alike, so another attempt downloads it
    // again. The error code keeps a failed removal from throwing, and the outcome of the
    // installation counts regardless.
    fs::remove(file, ec);
    if (error) return abort({UpdaterError::Kind::install, installSentence(error->reason), error->description});
    log().info("Updater: Version %{public}s installed; relaunching", item.displayVersion());
    m_downloading = false;
    setCanCheck(true);
    // Comes last because it may end the process. Without a relaunch function the old version keeps
    // running, with checks allowed again.
    if (m_configuration.relaunch) m_configuration.relaunch();
}

// Ends a check that fails before any download has begun. Checks are allowed again before the
// driver is told, so a retry started from its error display is accepted.
void UpdaterController::fail(const UpdaterError& error, bool userInitiated) {
    log().error("Updater: %{public}s Details: %{public}s", error.description, error.detail);
    setCanCheck(true);
    if (userInitiated && m_driver) m_driver->showUpdateError(error);
}

// Ends an update that was already accepted, so the driver is told even when the check ran in the
// background. With a delegate still preparing, the end comes in two steps: the error waits in
// m_pendingAbort, and the ready callback from install() delivers it.
void UpdaterController::abort(const UpdaterError& error) {
    log().error("Updater: Update aborted (%{public}s): %{public}s Details: %{public}s", kindName(error.kind),
                error.description, error.detail);
    m_downloading = false;
    m_verified.reset();
    if (m_driver) m_driver->showUpdateError(error);
    // m_canCheck stays false here until the delegate calls ready, so a delegate must make that
    // call even when its preparation comes to nothing; otherwise no further check can start.
    if (m_delegate && !m_prepared) {
        m_pendingAbort = error; // told, and checks allowed again, once the preparation has finished
        return;
    }
    if (m_delegate) m_delegate->didAbortUpdate(error);
    setCanCheck(true);
}

} // namespace tw::platform
