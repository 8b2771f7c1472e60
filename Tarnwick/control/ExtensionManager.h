#pragma once

// Activation of the filter extension that ships inside the app, whether it is installed, and switching the filter
// configuration off (the protection switch, the updater). Answers the system-extension requests' callbacks on the
// main thread; after a completed activation it has the Firewall enable the filter configuration. Its published
// showTutorialDialog drives the installation guide.

#include "Tarnwick/control/AppPlatform.h"
#include "Tarnwick/control/Firewall.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tw::app {

class ExtensionManager : public QObject, public platform::SystemExtensionRequestDelegate {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app has one extension manager")
    Q_PROPERTY(
        bool showTutorialDialog READ showTutorialDialog WRITE setShowTutorialDialog NOTIFY showTutorialDialogChanged)
    /// Set while the system refuses this user the extension (on Linux: the user is not in the group "tarnwick").
    Q_PROPERTY(bool requiresApproval READ requiresApproval NOTIFY requiresApprovalChanged)

public:
    ExtensionManager(AppPlatform& platform, Firewall& firewall, QObject* parent = nullptr);
    /// With the filter control found when it is first needed (the app creates it with its scenes).
    ExtensionManager(AppPlatform& platform, std::function<Firewall&()> firewall, QObject* parent = nullptr);
    ~ExtensionManager() override;

    /// The app's instance (with Firewall::shared()), created on first use.
    static ExtensionManager& shared();

    bool showTutorialDialog() const { return m_showTutorialDialog; }
    void setShowTutorialDialog(bool show);
    bool extensionInstalled() const { return m_extensionInstalled; }
    bool requiresApproval() const { return m_requiresApproval; }
    void setRequiresApproval(bool value);

    /// Status initializing; unless the filter is enabled, submits an activation request.
    Q_INVOKABLE void activateExtension();
    /// Unless the installation is managed, asks whether the extension is installed.
    Q_INVOKABLE void checkExtensionInstalled();
    /// Loads the configuration, switches it off and saves it; the completion (main thread) tells whether that
    /// worked, with the save's error. Callers set the status indeterminate first.
    using DisableCompletion = std::function<void(bool, std::optional<platform::FilterManagerError>)>;
    void disableFilterConfiguration(DisableCompletion completion);

    // Request callbacks (main thread)
    void requestDidFinishWithResult(const platform::SystemExtensionRequest& request,
                                    platform::SystemExtensionRequestResult result) override;
    void requestDidFailWithError(const platform::SystemExtensionRequest& request,
                                 const platform::SystemExtensionError& error) override;
    void requestNeedsUserApproval(const platform::SystemExtensionRequest& request) override;
    platform::SystemExtensionReplacementAction
    actionForReplacingExtension(const platform::SystemExtensionRequest& request,
                                const platform::SystemExtensionProperties& existing,
                                const platform::SystemExtensionProperties& extension) override;
    void requestFoundProperties(const platform::SystemExtensionRequest& request,
                                const std::vector<platform::SystemExtensionProperties>& properties) override;

signals:
    void showTutorialDialogChanged();
    void requiresApprovalChanged();

private:
    bool didLaunchFromMDM() const;
    /// Forgets a request that has had its last callback (one waiting for approval is kept).
    void settled(const platform::SystemExtensionRequest& request);
    void submit(std::shared_ptr<platform::SystemExtensionRequest> request);

    Firewall& firewall() { return m_firewall(); }

    AppPlatform& m_platform;
    std::function<Firewall&()> m_firewall;
    bool m_showTutorialDialog = false;
    bool m_extensionInstalled = false;
    bool m_requiresApproval = false;
    std::vector<std::shared_ptr<platform::SystemExtensionRequest>> m_requests;
};

} // namespace tw::app
