/*
 * Turns the filter manager's asynchronous answers and announcements into one protection state for
 * the screens and one message to the helper. The usual path is a request to the manager, a
 * callback, a hop through MainQueue::async, a check that the firewall still exists, and only then
 * a look at its members. Starting the filter ends with the save: it is the change observer,
 * through updateStatus, that moves the state to running. Failure paths set the status first and
 * the failure sentence second, because setStatus clears the sentence whenever the protection state
 * changes.
 */
#include "Tarnwick/control/Firewall.h"

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/common/HelperNotification.h"
#include "Tarnwick/common/MainQueue.h"
#include "Tarnwick/common/SuiteWriter.h"
#include "Tarnwick/control/ExtensionManager.h"
#include "shared/SharedDefaults.h"
#include "shared/UUID.h"

#include <QPointer>

#include <chrono>
#include <cstdlib>

namespace tw::app {

namespace {

const oslog::Logger& log() {
    return appLogger();
}

// Being noreturn lets extensionBundle go on after its checks without an else branch: past a call
// to this, the listing has an entry and the bundle exists.
[[noreturn]] void fatal(const std::string& message) {
    log().fault("Firewall.cpp: %{public}@", message);
    std::abort();
}

} // namespace

// The texts are fragments without a capital or a full stop because the report functions put them
// into a sentence. AccessDenied passed to reportStartFailure, for example, gives "The filter could
// not be started: this user is not allowed to change the filter." A timeout is tested before the
// names, so it wins whatever name the error carries.
std::string plainReason(const platform::FilterManagerError& error) {
    const std::string& name = error.name;
    if (error.isTimeout()) return "the filter service did not answer in time";
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner")
        return "the filter service is not installed on this computer";
    if (name == "org.freedesktop.DBus.Error.AccessDenied") return "this user is not allowed to change the filter";
    if (name == "org.freedesktop.DBus.Error.Disconnected" || name == "org.freedesktop.DBus.Error.NoServer")
        return "the system bus cannot be reached";
    // A prefix match, because the bus has a family of such names; one ending in "Spawn.ExecFailed"
    // is caught here too.
    if (name.starts_with("org.freedesktop.DBus.Error.Spawn.")) return "the filter service failed to start";
    return "the filter service reported an error";
}

// Both references are kept, not copies: the platform and its filter manager must outlive this
// object, and filterManager must not be null, since it is dereferenced before the body runs.
Firewall::Firewall(AppPlatform& platform, QObject* parent)
    : QObject(parent), m_platform(platform), m_manager(*platform.filterManager) {
    log().info("Init Tarnwick Filter");
    // Checking (indeterminate, Initializing) until the extension's first answer.
    m_status = Status::indeterminate;
    // Without group defaults, or without the key in them, stopping and starting stays allowed.
    if (m_platform.groupDefaults) {
        m_disableStopStart = m_platform.groupDefaults->boolean(SharedDefaults::DisableStopStartKey).value_or(false);
    }
    // Changes are followed from the start, whether or not the first load succeeds: the extension may not run
    // yet, and once activation starts it, its announcements must still reach updateStatus.
    QPointer<Firewall> self(this);
    // The callback holds a QPointer instead of this, and tests it only inside the main-queue job.
    // An announcement that is still queued when the firewall is destroyed then finds null and does
    // nothing.
    m_observer = m_manager.addConfigurationObserver([self] {
        MainQueue::async([self] {
            if (self) self->updateStatus();
        });
    });
    m_disappearanceObserver = m_manager.addDisappearanceObserver([self] {
        MainQueue::async([self] {
            if (self) self->extensionDisappeared();
        });
    });
    loadFirstAnswer();
}

// The answer takes two turns of the main queue, one here and one in filterConfigurationLoaded. An
// announcement can be handled in between, which is why m_statusUpdates is looked at in the
// continuation and not when the load is sent.
void Firewall::loadFirstAnswer() {
    // The load starts the extension when it does not run (after a reboot or a crash), and the extension takes up
    // its stored configuration: an enabled filter comes back with the app.
    QPointer<Firewall> self(this);
    m_manager.loadFromPreferences([self](std::optional<platform::FilterManagerError> error) {
        MainQueue::async([self, error] {
            if (!self) return;
            self->filterConfigurationLoaded(error, [self, error](bool loaded) {
                if (!self) return;
                if (loaded) {
                    // An answer that changed the configuration was announced, and updateStatus ran for it already.
                    if (self->m_statusUpdates == 0) self->updateStatus();
                } else if (error && error->isTimeout() && self->m_statusUpdates == 0 &&
                           self->m_status == Status::indeterminate) {
                    // The extension runs but is busy (or stopped a while): the filter may be on, so the app keeps
                    // checking and asks again; the answer brings the state, whenever it comes.
                    log().error("The filter extension did not answer in time; asking again");
                    // Each attempt starts from a fresh main-queue job, so repeated timeouts do not
                    // deepen the stack. There is no extra delay: the load's own timeout sets the
                    // pace.
                    self->loadFirstAnswer();
                } else {
                    // An error such as ServiceUnknown ends here at once. Nobody asked for a start,
                    // so no failure sentence is set and the reason is found only in the log.
                    self->setStatus(Status::stopped);
                }
            });
        });
    });
}

// Uses the manager, which therefore has to be alive still. Each token is optional and removed only
// if it was obtained.
Firewall::~Firewall() {
    if (m_observer) m_manager.removeConfigurationObserver(*m_observer);
    if (m_disappearanceObserver) m_manager.removeDisappearanceObserver(*m_disappearanceObserver);
}

Firewall& Firewall::shared() {
    static Firewall* firewall = [] {
        auto* f = new Firewall(AppPlatform::system());
        // The extension manager is looked up when the handler runs, not while this instance is
        // being built. Its own shared instance is made with Firewall::shared(), so a look-up
        // during construction could re-enter this static's initialisation.
        f->setRequiresApprovalHandler([](bool value) { ExtensionManager::shared().setRequiresApproval(value); });
        return f;
    }();
    return *firewall;
}

// m_status is stored on each call, but the signals depend on the derived state. The first
// setStatus(indeterminate) on a new firewall, for example, maps to Initializing, equals the
// initial m_protectedState and emits nothing.
void Firewall::setStatus(Status status) {
    m_status = status;
    ProtectionStatus state = ProtectionStatus::Unprotected;
    switch (status) {
    case Status::stopped:
        state = ProtectionStatus::Unprotected;
        break;
    case Status::indeterminate:
        state = ProtectionStatus::Initializing;
        break;
    case Status::running:
        state = ProtectionStatus::Protected;
        break;
    }
    if (state == m_protectedState) return;
    // Stored before either signal goes out, so a slot on failureMessageChanged already reads the
    // new state. A caller that wants a sentence to stay must report it after setStatus: set
    // earlier, it would be wiped on the way from Initializing to Unprotected.
    m_protectedState = state;
    // A failure's sentence belongs to the state that the failure left; once the state moves on it is out of date.
    setFailureMessage({});
    emit protectedStateChanged();
}

// An empty message means no failure. Clearing one that is already empty compares equal and emits
// nothing, so setStatus and dismissFailure can clear without checking.
void Firewall::setFailureMessage(const QString& message) {
    if (message == m_failureMessage) return;
    m_failureMessage = message;
    emit failureMessageChanged();
}

void Firewall::reportStartFailure(const std::string& reason) {
    setFailureMessage(QStringLiteral("The filter could not be started: %1.").arg(QString::fromStdString(reason)));
}

void Firewall::reportStopFailure(const std::string& reason) {
    setFailureMessage(QStringLiteral("The filter could not be stopped: %1.").arg(QString::fromStdString(reason)));
}

void Firewall::reportPushRefused(const std::string& reason) {
    setFailureMessage(QStringLiteral("The filter did not take the change: %1.").arg(QString::fromStdString(reason)));
}

void Firewall::dismissFailure() {
    setFailureMessage({});
}

// Queues even when the caller is on the main thread already, so code after the call runs before
// the continuation. The continuation receives true exactly when there was no error.
void Firewall::filterConfigurationLoaded(std::optional<platform::FilterManagerError> error,
                                         std::function<void(bool)> continuation) {
    // Completions arrive on the filter manager's thread; the continuation always runs on the main thread.
    QPointer<Firewall> self(this);
    auto finish = [self, error, continuation = std::move(continuation)] {
        if (!self) return;
        if (error) {
            log().error("Failed to load the filter configuration: %s", error->localizedDescription());
        } else {
            log().info("Successfully loaded the filter configuration");
        }
        if (continuation) continuation(!error);
    };
    MainQueue::async(std::move(finish));
}

void Firewall::updateStatus() {
    // Counted before anything else: a value above zero tells the first load's continuation that
    // the state has been taken from the manager already.
    ++m_statusUpdates;
    AppState state;
    if (m_manager.isEnabled()) {
        log().info("Update status shared enabled..");
        setStatus(Status::running);
        log().info("Update status reinitializing agent...");
        // An enabled filter needs no more approval, so the request for it is withdrawn. The
        // handler is optional, and calling an empty std::function would throw.
        if (m_setRequiresApproval) m_setRequiresApproval(false);
        state = AppState{true, true, false};
    } else {
        log().info("Update status shared disabled..");
        setStatus(Status::stopped);
        state = AppState{false, false, false};
    }
    // Posted on each run, also when setStatus found the state unchanged, so the helper hears of it
    // again.
    postHelperNotification(state, *m_platform.distributedCenter);
}

// Does not ask the manager for its flag and leaves m_statusUpdates alone, since this is no answer
// from the extension. If no update has run yet, a first load that still succeeds goes on to call
// updateStatus.
void Firewall::extensionDisappeared() {
    log().error("The filter extension is not running");
    setStatus(Status::stopped);
    postHelperNotification(AppState{false, false, false}, *m_platform.distributedCenter);
}

void Firewall::enableFilterConfiguration() {
    if (m_manager.isEnabled()) return;
    QPointer<Firewall> self(this);
    m_manager.loadFromPreferences([self](std::optional<platform::FilterManagerError> error) {
        // On the main thread before the firewall is looked at.
        MainQueue::async([self, error] {
            if (!self) return;
            self->filterConfigurationLoaded(error, [self, error](bool loaded) {
                if (!self) return;
                if (!loaded) {
                    // Status before sentence; the other way round, a change of state would erase
                    // the reason just given.
                    self->setStatus(Status::stopped);
                    if (error) self->reportStartFailure(plainReason(*error));
                    return;
                }
                auto& manager = self->m_manager;
                // Looked at only after the load, so a stored provider is kept as it is. The
                // description is set together with a new provider only, and only if the bundle has
                // a name.
                if (manager.providerConfiguration()) {
                    log().info("Provider Configuration already exists");
                } else {
                    log().info("Starting Provider Configuration");
                    manager.setProviderConfiguration(platform::FilterProviderConfiguration{true, true});
                    if (auto name = self->m_platform.mainBundle.stringForInfoKey("CFBundleName")) {
                        manager.setLocalizedDescription(*name);
                    }
                }
                manager.setEnabled(true);
                manager.saveToPreferences([self](std::optional<platform::FilterManagerError> saveError) {
                    if (!saveError) return; // the configuration's change notification runs updateStatus
                    MainQueue::async([self, saveError] {
                        // Logged before the check of self, so the failure is on record even when
                        // the firewall is gone.
                        log().error("Failed to save the filter configuration: %s", saveError->localizedDescription());
                        if (!self) return;
                        self->setStatus(Status::stopped);
                        self->reportStartFailure(plainReason(*saveError));
                    });
                });
            });
        });
    });
}

void Firewall::repairFilterConfigurationForMDM() {
    log().info("MDM: Extension is now active, fixing filter config");
    QPointer<Firewall> self(this);
    // Shared by both paths: called directly when nothing is enabled, or queued after the save that
    // disables. The managed-launch mark is cleared before the enabling starts.
    auto finish = [self] {
        if (!self) return;
        SuiteWriter::shared().write(self->m_platform.groupDefaults, [](platform::DefaultsSuite& suite) {
            return suite.set(SharedDefaults::DidLaunchFromMDMKey, false);
        });
        self->enableFilterConfiguration();
    };
    if (!m_manager.isEnabled()) {
        finish();
        return;
    }
    log().info("MDM: Filter is enabled but potentially inactive, disabling first");
    // Needed for the repair to have an effect: enableFilterConfiguration returns at once while the
    // manager says it is enabled.
    m_manager.setEnabled(false);
    // Whatever the save's outcome, the repair goes on.
    m_manager.saveToPreferences([finish](std::optional<platform::FilterManagerError>) { MainQueue::async(finish); });
}

void Firewall::removeFilterConfiguration(std::function<void()> finished) {
    QPointer<Firewall> self(this);
    // Holds only the caller's function and not the firewall, so it can still report after the
    // firewall has gone. It queues the call, so finished does not run inside the code that
    // reports, and an empty function is skipped.
    auto done = [finished] {
        if (finished) MainQueue::async(finished);
    };
    m_manager.loadFromPreferences([self, done](std::optional<platform::FilterManagerError> error) {
        // On the main thread before the firewall is looked at.
        MainQueue::async([self, done, error] {
            if (!self) return done();
            self->filterConfigurationLoaded(error, [self, done](bool loaded) {
                if (!self || !loaded) return done();
                auto& manager = self->m_manager;
                if (manager.isEnabled()) manager.setEnabled(false);
                if (!manager.providerConfiguration()) {
                    log().info("Provider Configuration does not exist");
                    return done();
                }
                log().info("Removing Provider Configuration");
                // Once this is saved, a later enableFilterConfiguration finds no provider and
                // creates a new one.
                manager.setProviderConfiguration(std::nullopt);
                manager.saveToPreferences([done](std::optional<platform::FilterManagerError> saveError) {
                    MainQueue::async([saveError, done] {
                        // The outcome goes to the log only; finished takes no argument, so its
                        // caller cannot tell a failed save from a good one.
                        if (saveError) {
                            log().error("Failed to save the filter configuration: %s",
                                        saveError->localizedDescription());
                        } else {
                            log().info("Successfully removed filter configuration");
                        }
                        done();
                    });
                });
            });
        });
    });
}

// The state follows from the download's outcome alone, without asking the manager: success shows
// Protected, failure shows Initializing. It changes in a later main-queue turn, after the caller
// has gone on.
void Firewall::showRulesStatusNotification(bool success) {
    QPointer<Firewall> self(this);
    MainQueue::async([self, success] {
        if (!self) return;
        platform::NotificationRequest request;
        if (success) {
            self->setStatus(Status::running);
            request.title = "Tarnwick Rules Downloaded";
            request.body = "Tarnwick rules have been downloaded and applied.";
        } else {
            self->setStatus(Status::indeterminate);
            request.title = "Warning";
            request.body = "Tarnwick rules could not be downloaded from the server. Please check your internet "
                           "connection and try again later.";
        }
        request.trigger = std::chrono::milliseconds(1000);
        // A fresh identifier for each request keeps two notifications apart. The completion
        // captures nothing and only logs, so it does not depend on the firewall's lifetime.
        request.identifier = UUID::random().toString();
        self->m_platform.userNotifications->add(std::move(request), [](std::optional<std::string> error) {
            if (error) {
                log().error("Error showing notification: %s", *error);
            } else {
                log().info("Notification successfully scheduled.");
            }
        });
    });
}

// Looked up once and then kept, so the returned reference stays valid as long as the firewall
// does.
const platform::Bundle& Firewall::extensionBundle() {
    if (m_extensionBundle) return *m_extensionBundle;
    // Used for the error message only; the listing takes its path relative to the bundle.
    const std::filesystem::path directory = m_platform.mainBundle.contentsPath() / "Library" / "SystemExtensions";
    auto listing = m_platform.mainBundle.contentsOf("Contents/Library/SystemExtensions");
    if (listing.error) {
        fatal("Failed to get the contents of file://" + directory.string() + "/: " + *listing.error);
    }
    // Checked before front(), which is undefined on an empty list.
    if (listing.entries.empty()) fatal("Failed to find any system extensions");
    auto bundle = platform::Bundle::atPath(listing.entries.front());
    if (!bundle) fatal("Failed to create a bundle with URL file://" + listing.entries.front().string() + "/");
    m_extensionBundle = std::move(bundle);
    return *m_extensionBundle;
}

} // namespace tw::app
