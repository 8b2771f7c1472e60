/*
 * Keeps a copy of the restrictions and a ready-made status header, and signals QML when either
 * differs from what it held. Changes of the store pass through takeRestrictions, which then
 * refreshes the header; changes of the protection state go straight to updateHeader. The failure
 * message is not copied but read from the filter control on demand.
 */
#include "Tarnwick/screens/monitoring/DetailToolbarVM.h"

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/control/ClientXPC.h"
#include "Tarnwick/screens/monitoring/StatusPresentation.h"

namespace tw::app {

DetailToolbarVM::DetailToolbarVM(QObject* parent)
    : DetailToolbarVM(RestrictionSettings::shared(), Firewall::shared(), [] { ClientXPC::shared().reloadCloud(); },
                      parent) {}

DetailToolbarVM::DetailToolbarVM(RestrictionSettings& restrictions, Firewall& firewall,
                                 std::function<void()> reloadCloud, QObject* parent)
    : QObject(parent), m_store(&restrictions), m_firewall(&firewall), m_reloadCloud(std::move(reloadCloud)) {
    // The store publishes on the main thread; its current value is taken at once, then every change.
    connect(&restrictions, &RestrictionSettings::restrictionsChanged, this, &DetailToolbarVM::takeRestrictions);
    connect(&firewall, &Firewall::protectedStateChanged, this, &DetailToolbarVM::updateHeader);
    connect(&firewall, &Firewall::failureMessageChanged, this, &DetailToolbarVM::failureMessageChanged);
    // Copied directly rather than through takeRestrictions, so construction emits no
    // restrictionsChanged; the header is built from this copy and must come after it.
    m_restrictions = restrictions.restrictions();
    updateHeader();
}

void DetailToolbarVM::refresh() {
    appLogger().info("Refreshing Settings");
    if (m_reloadCloud) m_reloadCloud();
}

void DetailToolbarVM::dismissFailure() {
    if (m_firewall) m_firewall->dismissFailure();
}

void DetailToolbarVM::takeRestrictions() {
    // A store that has been destroyed reads as null here, and the last known restrictions stay.
    if (!m_store || m_store->restrictions() == m_restrictions) return;
    // The copy is replaced before the signal, so a handler that reads the properties back gets the
    // new values.
    m_restrictions = m_store->restrictions();
    emit restrictionsChanged();
    updateHeader();
}

void DetailToolbarVM::updateHeader() {
    // Without a filter control the state counts as Unprotected.
    const ProtectionStatus state = m_firewall ? m_firewall->protectedState() : ProtectionStatus::Unprotected;
    const StatusHeader header = statusHeader(state, m_restrictions);
    // The shown result is compared, not the inputs, so a new state that yields the same three
    // texts emits nothing.
    if (header.symbol == m_header.symbol && header.label == m_header.label && header.colorName == m_header.colorName)
        return;
    m_header = {header.symbol, header.label, header.colorName};
    emit headerChanged();
}

} // namespace tw::app
