/*
 * Keeps a cached look for the start/stop button and turns a press into a start or a stop. Firewall
 * signals run updateLook, which recomputes the look and signals only a real difference. A press
 * changes no look itself: it acts on the firewall and the extension manager, and the button
 * follows from their state.
 */
#include "Tarnwick/screens/monitoring/StopStartController.h"

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/common/MainQueue.h"
#include "Tarnwick/screens/monitoring/StatusPresentation.h"

namespace tw::app {

StopStartController::StopStartController(QObject* parent)
    : StopStartController(Firewall::shared(), ExtensionManager::shared(), platform::FilterManager::shared(), parent) {}

StopStartController::StopStartController(Firewall& firewall, ExtensionManager& installer,
                                         platform::FilterManager& filterManager, QObject* parent)
    : QObject(parent), m_firewall(&firewall), m_installer(&installer), m_filterManager(filterManager) {
    connect(&firewall, &Firewall::protectedStateChanged, this, &StopStartController::updateLook);
    connect(&firewall, &Firewall::disableStopStartChanged, this, &StopStartController::updateLook);
    // The signals report later changes only, so the first look is computed here.
    updateLook();
}

void StopStartController::updateLook() {
    if (!m_firewall) return;
    const StopStartLook look = stopStartLook(m_firewall->protectedState(), m_firewall->disableStopStart());
    if (look.title == m_title && look.colorName == m_colorName && look.disabled == m_disabled) return;
    m_title = look.title;
    m_colorName = look.colorName;
    m_disabled = look.disabled;
    emit lookChanged();
}

void StopStartController::press() {
    // The cached flag also stops presses that arrive while the button shows a disabled look.
    if (!m_firewall || !m_installer || m_disabled) return;
    if (m_firewall->protectedState() != ProtectionStatus::Protected) {
        // Read before activation, which may itself change the configuration.
        const bool alreadyEnabled = m_filterManager.isEnabled();
        m_installer->activateExtension();
        // Activation leaves the state initializing when the configuration is enabled already: read it again.
        if (alreadyEnabled) m_firewall->updateStatus();
        return;
    }

    // Set before the filter is touched, so the intermediate state comes ahead of whichever result
    // follows.
    m_firewall->setStatus(Firewall::Status::indeterminate);
    if (!m_filterManager.isEnabled()) {
        m_firewall->setStatus(Firewall::Status::stopped);
        appLogger().info("Tarnwick Stopped Filter");
        return;
    }
    // The callback captures nothing of this object, so it may run after the controller is gone.
    m_installer->disableFilterConfiguration([](bool success, const std::optional<platform::FilterManagerError>&) {
        // The state was written by the extension manager; only the outcome is told here, on the main thread.
        auto tell = [success] {
            if (success) appLogger().info("Tarnwick Stopped Filter");
        };
        if (MainQueue::isMainThread()) {
            tell();
        } else {
            MainQueue::async(tell);
        }
    });
}

} // namespace tw::app
