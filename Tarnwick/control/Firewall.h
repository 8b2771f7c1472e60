#pragma once

// The app's one owner of the filter configuration that the extension keeps: loads it, creates and enables the
// provider configuration, removes it, repairs it after a managed installation, follows its changes, keeps the
// protection state that the screens show (status, and the published protected_state), tells the helper about
// every change and shows the notifications about rules downloads. Lives on the main thread: every completion of
// the filter manager and every change it announces is handled there.

#include "Tarnwick/control/AppPlatform.h"
#include "Tarnwick/control/ProtectionStatus.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace tw::app {

class Firewall : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app has one filter control")
    Q_PROPERTY(tw::app::ProtectionStatus protected_state READ protectedState NOTIFY protectedStateChanged)
    Q_PROPERTY(bool disableStopStart READ disableStopStart NOTIFY disableStopStartChanged)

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

private:
    AppPlatform& m_platform;
    platform::FilterManager& m_manager;
    std::optional<int> m_observer;
    std::optional<int> m_disappearanceObserver;
    Status m_status = Status::indeterminate;
    bool m_disableStopStart = false;
    ProtectionStatus m_protectedState = ProtectionStatus::Unprotected;
    std::optional<platform::Bundle> m_extensionBundle;
    std::function<void(bool)> m_setRequiresApproval;
};

} // namespace tw::app
