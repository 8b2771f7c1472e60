/*
 * Ties each policy selection to the resource URL of the QML file that draws it. No view is created
 * here: the navigation is only told which file belongs to which selection.
 */
#include "Tarnwick/screens/policy/PolicyScreens.h"

#include "Tarnwick/screens/monitoring/Navigation.h"

namespace tw::app {

void registerPolicyScreens() {
    const QString base = QStringLiteral("qrc:/qt/qml/Tarnwick/Policy/");
    Navigation::registerDetailScreen(ViewSelection::Settings, QUrl(base + QStringLiteral("SettingsView.qml")));
    Navigation::registerDetailScreen(ViewSelection::Geofence, QUrl(base + QStringLiteral("GeofenceView.qml")));
    Navigation::registerDetailScreen(ViewSelection::Allow, QUrl(base + QStringLiteral("AllowView.qml")));
    Navigation::registerDetailScreen(ViewSelection::Deny, QUrl(base + QStringLiteral("DenyView.qml")));
}

} // namespace tw::app
