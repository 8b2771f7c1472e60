/*
 * Joins the map screen to the rest of the app: it registers the QML page for the sidebar, exposes
 * the shared location store to QML and supplies the function that makes the position source.
 * MapScreen holds no state of its own; its members forward to shared objects.
 */
#include "Tarnwick/screens/map/MapScreen.h"

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/control/ClientXPC.h"
#include "Tarnwick/screens/monitoring/Navigation.h"
#include "Tarnwick/stores/LocationManager.h"

#include <QFile>
#include <QJSEngine>
#include <QNmeaPositionInfoSource>

namespace tw::app {

MapScreen* MapScreen::create(QQmlEngine*, QJSEngine*) {
    auto* screen = new MapScreen();
    // Each engine gets its own instance and may delete it, unlike the store returned by manager().
    QJSEngine::setObjectOwnership(screen, QJSEngine::JavaScriptOwnership);
    return screen;
}

QObject* MapScreen::manager() const {
    LocationManager* store = &LocationManager::shared();
    QJSEngine::setObjectOwnership(store, QJSEngine::CppOwnership); // the app's, for the life of the program
    return store;
}

void MapScreen::updateGeoDefaults() { ClientXPC::shared().updateGeoDefaults(); }

QGeoPositionInfoSource* makePositionSource(QObject* parent) {
    const QString wanted = qEnvironmentVariable(kPositionSourceEnv);
    if (wanted.isEmpty()) return QGeoPositionInfoSource::createDefaultSource(parent);
    if (!wanted.startsWith(QLatin1String("nmea:"))) {
        appLogger().error("Unknown position source \"%s\"", wanted.toStdString());
        return nullptr;
    }
    // Skips the five characters of the prefix: "nmea:/tmp/a.txt" opens "/tmp/a.txt". Until
    // release() below, the unique_ptr deletes the file on an early return.
    auto file = std::make_unique<QFile>(wanted.mid(5));
    if (!file->open(QIODevice::ReadOnly)) {
        appLogger().error("The NMEA file %s cannot be read", file->fileName().toStdString());
        return nullptr;
    }
    auto* source = new QNmeaPositionInfoSource(QNmeaPositionInfoSource::SimulationMode, parent);
    // setDevice() does not take ownership, so the file is made a child of the source and lives as
    // long as it does.
    file->setParent(source);
    source->setDevice(file.release());
    return source;
}

void registerMapScreen() {
    Navigation::registerDetailScreen(ViewSelection::Exfiltration,
                                     QUrl(QStringLiteral("qrc:/qt/qml/Tarnwick/Map/ExfiltrationView.qml")));
    auto& parts = LocationManager::sharedParts();
    // The function itself is handed over, not a source made now; one already set is kept.
    if (!parts.positionSource) parts.positionSource = makePositionSource;
}

} // namespace tw::app
