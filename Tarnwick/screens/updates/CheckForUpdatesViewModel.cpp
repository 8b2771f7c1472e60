/*
 * Keeps a cached copy of the updater's readiness, which gates checkForUpdates(), and offers the
 * updater a QML engine from setUpdater() or, for an object made by QML, from componentComplete().
 */
#include "Tarnwick/screens/updates/CheckForUpdatesViewModel.h"

#include <QQmlEngine>

namespace tw::app {

CheckForUpdatesViewModel::CheckForUpdatesViewModel(QObject* parent) : QObject(parent) {
    setUpdater(SoftwareUpdater::shared());
}

void CheckForUpdatesViewModel::setUpdater(SoftwareUpdater* updater) {
    if (m_updater == updater) return;
    // The lambda below reads m_updater, so a connection left on the old updater would run it
    // against the new one, or against null.
    QObject::disconnect(m_subscription);
    m_updater = updater;
    if (m_updater) {
        m_subscription = connect(m_updater, &SoftwareUpdater::canCheckForUpdatesChanged, this,
                                 [this] { setCanCheckForUpdates(m_updater->canCheckForUpdates()); });
        setCanCheckForUpdates(m_updater->canCheckForUpdates());
        // Null during the constructor's call, since QML attaches its context to the object only
        // afterwards.
        if (auto* engine = qmlEngine(this)) m_updater->adoptEngine(engine);
    }
    emit updaterChanged();
}

void CheckForUpdatesViewModel::checkForUpdates() {
    if (m_updater && m_canCheckForUpdates) m_updater->checkForUpdates();
}

void CheckForUpdatesViewModel::componentComplete() {
    if (m_updater) m_updater->adoptEngine(qmlEngine(this));
}

void CheckForUpdatesViewModel::setCanCheckForUpdates(bool value) {
    if (m_canCheckForUpdates == value) return;
    m_canCheckForUpdates = value;
    emit canCheckForUpdatesChanged();
}

} // namespace tw::app
