#pragma once

// The app's one owner of the filter configuration that the extension keeps: loads it, creates and enables the
// provider configuration, removes it, repairs it after a managed installation, follows its changes, keeps the
// protection state that the screens show (status, and the published protected_state), tells the helper about
// every change and shows the notifications about rules downloads. Lives on the main thread: every completion of
// the filter manager and every change it announces is handled there.
//
// Until the extension first answers, the state is Initializing: the filter may well be on. An extension that owns
// its name but lets the first load run out of time is asked again. When starting or stopping the filter fails,
// failureMessage says so in a sentence for the window.

#include "Tarnwick/control/AppPlatform.h"
#include "Tarnwick/control/ProtectionStatus.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <string>

namespace tw::app {

/// Why a call to the filter extension failed, in words a person can act on (the bus's own words go to the log).
std::string plainReason(const platform::FilterManagerError& error);

class Firewall : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app has one filter control")
    Q_PROPERTY(tw::app::ProtectionStatus protected_state READ protectedState NOTIFY protectedStateChanged)
    Q_PROPERTY(bool disableStopStart READ disableStopStart NOTIFY disableStopStartChanged)
    /// A plain sentence saying that starting or stopping the filter failed, and why; empty when nothing failed.
    Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY failureMessageChanged)

public:
    /// What the app knows of the filter; stored as 0, 1, 2.
    enum class Status { stopped = 0, indeterminate = 1, running = 2 };

    explicit Firewall(AppPlatform& platform, QObject* parent = nullptr);
    ~Firewall() override;

    /// The app's instance over AppPlatform::system(), created on first use.
    static Firewall& shared();

    Status status() const { return m_status; }
    /// Every assignment also sets protected_state: stopped → Unprotected, indeterminate → Initializing,
    /// running → Protected.
    void setStatus(Status status);
    ProtectionStatus protectedState() const { return m_protectedState; }
    bool disableStopStart() const { return m_disableStopStart; }
    QString failureMessage() const { return m_failureMessage; }

    /// Says in the window that starting (or stopping) the filter failed: "The filter could not be started: "
    /// followed by the reason. The sentence stays until the protection state moves on or it is dismissed.
    void reportStartFailure(const std::string& reason);
    void reportStopFailure(const std::string& reason);
    /// Says in the same place that the filter refused a change of the lists or settings, with its reason (the
    /// filter keeps what it had).
    void reportPushRefused(const std::string& reason);
    /// The person closed the sentence.
    Q_INVOKABLE void dismissFailure();

    /// What updateStatus does to the extension manager's requiresApproval (wired by whoever builds both).
    void setRequiresApprovalHandler(std::function<void(bool)> handler) { m_setRequiresApproval = std::move(handler); }

    /// Reads the filter manager's enabled flag, sets the status and tells the helper.
    void updateStatus();
    /// The extension is gone (it stopped or crashed, or the bus went away): nothing filters, and the helper is
    /// told so. Its return runs updateStatus.
    void extensionDisappeared();
    /// Creates (or keeps) the provider configuration and enables it; nothing when it is enabled already.
    void enableFilterConfiguration();
    /// After activation on a managed installation: disables an enabled configuration first, then clears
    /// "DidLaunchFromMDM" and enables it.
    void repairFilterConfigurationForMDM();
    /// Disables the configuration and removes its provider; `finished` runs on the main thread once nothing more
    /// happens (load failed, nothing to remove, or the save answered), whatever the outcome.
    void removeFilterConfiguration(std::function<void()> finished = {});
    /// Sets the state after a rules download and shows the notification about it (1 s later).
    void showRulesStatusNotification(bool success);

    /// The system extension's bundle inside the app (the first entry of Contents/Library/SystemExtensions); a
    /// broken installation stops the program.
    const platform::Bundle& extensionBundle();

    /// The completion step of every load: on the main thread, logs the outcome and calls the continuation with
    /// whether it succeeded.
    void filterConfigurationLoaded(std::optional<platform::FilterManagerError> error,
                                   std::function<void(bool)> continuation);

signals:
    void protectedStateChanged();
    void disableStopStartChanged();
    void failureMessageChanged();

private:
    void setFailureMessage(const QString& message);
    /// The first load: repeated while the extension owns its name but does not answer.
    void loadFirstAnswer();

    AppPlatform& m_platform;
    platform::FilterManager& m_manager;
    std::optional<int> m_observer;
    std::optional<int> m_disappearanceObserver;
    Status m_status = Status::indeterminate;
    bool m_disableStopStart = false;
    // Checking until the extension's first answer: the filter may well be on.
    ProtectionStatus m_protectedState = ProtectionStatus::Initializing;
    /// How often updateStatus ran: the first load's completion leaves the state to an observer that ran first.
    unsigned m_statusUpdates = 0;
    QString m_failureMessage;
    std::optional<platform::Bundle> m_extensionBundle;
    std::function<void(bool)> m_setRequiresApproval;
};

} // namespace tw::app
