/*
 * Activates and looks up the filter's system extension, switches the filter configuration off, and
 * passes status changes and failures on to the Firewall object. Activation and lookup go out as
 * requests with this object as their delegate, and the answers come back to the request methods
 * through MainQueue. A completed activation goes on to enable the filter configuration. Disabling
 * needs no request: it loads the configuration, clears its enabled flag and saves it, returning to
 * the main thread after each asynchronous step.
 */
#include "Tarnwick/control/ExtensionManager.h"

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/common/MainQueue.h"
#include "shared/SharedDefaults.h"

#include <QPointer>

#include <algorithm>

namespace tw::app {

namespace {

const oslog::Logger& log() {
    return appLogger();
}

/// Why an activation failed, in words a person can act on.
std::string plainReason(const platform::SystemExtensionError& error) {
    // The disable path passes its filter manager errors through here too, so the texts must suit a
    // failed stop as well as a failed start.
    switch (error.code) {
    case platform::SystemExtensionError::Code::extensionNotFound:
        return "the filter service is not installed on this computer";
    case platform::SystemExtensionError::Code::validationFailed:
        return "the filter that comes with the app is damaged";
    case platform::SystemExtensionError::Code::requestCanceled:
        return "the request was cancelled";
    // Leaves the switch for the general text below, which also catches a code outside those
    // listed.
    case platform::SystemExtensionError::Code::unknown:
        break;
    }
    return "the filter service could not be reached";
}

} // namespace

// Wraps the reference in a function for the other constructor, so the Firewall passed in must
// outlive this manager.
ExtensionManager::ExtensionManager(AppPlatform& platform, Firewall& firewall, QObject* parent)
    : ExtensionManager(
          platform, [&firewall]() -> Firewall& { return firewall; }, parent) {}

// The function is only stored here; constructing the manager does not yet ask for the Firewall.
ExtensionManager::ExtensionManager(AppPlatform& platform, std::function<Firewall&()> firewall, QObject* parent)
    : QObject(parent), m_platform(platform), m_firewall(std::move(firewall)) {}

ExtensionManager::~ExtensionManager() {
    // Callbacks still posted for these requests find no delegate.
    for (auto& request : m_requests)
        request->setDelegate(nullptr);
}

// Built on the first call and never deleted, so the destructor does not run for this instance.
ExtensionManager& ExtensionManager::shared() {
    static ExtensionManager* manager =
        new ExtensionManager(AppPlatform::system(), []() -> Firewall& { return Firewall::shared(); });
    return *manager;
}

// Signals only on a real change: setting the same value twice emits once.
void ExtensionManager::setShowTutorialDialog(bool show) {
    if (m_showTutorialDialog == show) return;
    m_showTutorialDialog = show;
    emit showTutorialDialogChanged();
}

void ExtensionManager::setRequiresApproval(bool value) {
    if (m_requiresApproval == value) return;
    m_requiresApproval = value;
    emit requiresApprovalChanged();
}

// A missing suite or an absent key both count as not launched from MDM.
bool ExtensionManager::didLaunchFromMDM() const {
    return m_platform.groupDefaults &&
           m_platform.groupDefaults->boolean(SharedDefaults::DidLaunchFromMDMKey).value_or(false);
}

// The delegate is set before the request goes out, so no answer can find it unset. The list takes
// its copy before the move empties the parameter, and holds the request until settled() removes
// it.
void ExtensionManager::submit(std::shared_ptr<platform::SystemExtensionRequest> request) {
    request->setDelegate(this);
    m_requests.push_back(request);
    m_platform.systemExtensions->submitRequest(std::move(request));
}

void ExtensionManager::activateExtension() {
    firewall().setStatus(Firewall::Status::indeterminate);
    // With the configuration already enabled, no activation request is submitted.
    if (m_platform.filterManager->isEnabled()) return;
    auto identifier = firewall().extensionBundle().bundleIdentifier();
    // A bundle without an identifier cannot be named in a request, so it is reported as damaged.
    if (!identifier) {
        firewall().setStatus(Firewall::Status::stopped);
        firewall().reportStartFailure("the filter that comes with the app is damaged");
        return;
    }
    submit(platform::SystemExtensionRequest::activationRequest(*identifier, &MainQueue::async));
}

void ExtensionManager::checkExtensionInstalled() {
    auto identifier = firewall().extensionBundle().bundleIdentifier();
    if (!identifier) {
        firewall().setStatus(Firewall::Status::stopped);
        return;
    }
    // Only without the MDM flag is the system asked; the answer then arrives in
    // requestFoundProperties or requestDidFailWithError.
    if (!didLaunchFromMDM()) {
        submit(platform::SystemExtensionRequest::propertiesRequest(*identifier, &MainQueue::async));
        return;
    }
    log().info("MDM: Extension already installed");
    setShowTutorialDialog(false);
}

// The completion may be empty. It gets true after a successful save, false with the error when the
// save fails, and false without an error when the load fails. If the manager is destroyed first,
// it is not called.
void ExtensionManager::disableFilterConfiguration(DisableCompletion completion) {
    QPointer<ExtensionManager> self(this);
    auto& manager = *m_platform.filterManager;
    // The completion arrives on the filter manager's thread: the manager is looked at on the main thread only.
    manager.loadFromPreferences([self, &manager, completion](std::optional<platform::FilterManagerError> error) {
        MainQueue::async([self, &manager, completion, error] {
            if (!self) return;
            // The verdict `loaded`, not the error itself, picks the branch, so a refusal without
            // an error sets the status but reports no failure text.
            self->firewall().filterConfigurationLoaded(error, [self, &manager, completion, error](bool loaded) {
                if (!self) return;
                if (!loaded) {
                    // Nothing has been switched off at this point, so the status goes back to
                    // running.
                    self->firewall().setStatus(Firewall::Status::running);
                    if (error) self->firewall().reportStopFailure(plainReason(*error));
                    if (completion) completion(false, std::nullopt);
                    return;
                }
                // Must come before the save, which is what stores the disabled state.
                manager.setEnabled(false);
                manager.saveToPreferences([self, completion](std::optional<platform::FilterManagerError> saveError) {
                    MainQueue::async([self, completion, saveError] {
                        if (!self) return;
                        if (saveError) {
                            log().error("Failed to disable the filter configuration: %s",
                                        saveError->localizedDescription());
                            self->firewall().setStatus(Firewall::Status::running);
                            self->firewall().reportStopFailure(plainReason(*saveError));
                            if (completion) completion(false, saveError);
                        } else {
                            self->firewall().setStatus(Firewall::Status::stopped);
                            if (completion) completion(true, std::nullopt);
                        }
                    });
                });
            });
        });
    });
}

// Matches by address, since the delegate gets a reference while the list holds shared pointers.
// Erasing may release the last of them, so callers do not touch the request after this call.
void ExtensionManager::settled(const platform::SystemExtensionRequest& request) {
    m_requests.erase(std::remove_if(m_requests.begin(), m_requests.end(),
                                    [&request](const auto& held) { return held.get() == &request; }),
                     m_requests.end());
}

void ExtensionManager::requestDidFinishWithResult(const platform::SystemExtensionRequest& request,
                                                  platform::SystemExtensionRequestResult result) {
    settled(request);
    firewall().setStatus(Firewall::Status::indeterminate);
    // Any result but completed is taken as waiting for a restart: the filter configuration is not
    // enabled and the status ends as stopped.
    if (result != platform::SystemExtensionRequestResult::completed) {
        log().error("Unexpected result %ld for system extension request", static_cast<long>(result));
        firewall().setStatus(Firewall::Status::stopped);
        firewall().reportStartFailure("it will be ready after the computer restarts");
        return;
    }
    if (didLaunchFromMDM()) {
        log().info("MDM: System extension activated, now enabling filter config..");
        firewall().repairFilterConfigurationForMDM();
    } else {
        firewall().enableFilterConfiguration();
    }
    log().info("System extension request completed & enable filter config called");
}

void ExtensionManager::requestDidFailWithError(const platform::SystemExtensionRequest& request,
                                               const platform::SystemExtensionError& error) {
    settled(request);
    log().error("System extension request failed: %{public}s", error.localizedDescription);
    firewall().setStatus(Firewall::Status::stopped);
    firewall().reportStartFailure(plainReason(error));
}

// The request is not settled here: it stays in the list because its result or failure is still to
// come.
void ExtensionManager::requestNeedsUserApproval(const platform::SystemExtensionRequest& request) {
    log().error("Extension %s requires user approval", request.identifier());
    setRequiresApproval(true);
}

// The versions are only logged, not compared: 1.9 would replace 2.0 just as 2.0 replaces 1.9.
platform::SystemExtensionReplacementAction
ExtensionManager::actionForReplacingExtension(const platform::SystemExtensionRequest& request,
                                              const platform::SystemExtensionProperties& existing,
                                              const platform::SystemExtensionProperties& extension) {
    log().error("Replacing extension %s version %s with version %s", request.identifier(), existing.bundleShortVersion,
                extension.bundleShortVersion);
    return platform::SystemExtensionReplacementAction::replace;
}

void ExtensionManager::requestFoundProperties(const platform::SystemExtensionRequest& request,
                                              const std::vector<platform::SystemExtensionProperties>& properties) {
    settled(request);
    const auto identifier = firewall().extensionBundle().bundleIdentifier();
    for (const auto& entry : properties) {
        // One entry with the bundle's own identifier is enough. Without an identifier, or with an
        // empty list, nothing matches and the extension counts as not installed.
        if (identifier && entry.bundleIdentifier == *identifier) {
            m_extensionInstalled = true;
            setShowTutorialDialog(false);
            return;
        }
    }
    m_extensionInstalled = false;
    // The MDM flag is read again because it may have been set since the lookup was submitted; when
    // it is, the tutorial stays closed.
    setShowTutorialDialog(!didLaunchFromMDM());
}

} // namespace tw::app
