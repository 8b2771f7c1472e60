#pragma once

// The exfiltration screen's way into the app (QML singleton `MapScreen`): the location store it shows and the
// request that makes the extension send its current geo-IP log. Also the screen's registration with the main
// window and the source of the computer's position.

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QGeoPositionInfoSource;
class QQmlEngine;
class QJSEngine;

namespace tw::app {

class MapScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    /// The location store (LocationManager.shared).
    Q_PROPERTY(QObject* manager READ manager CONSTANT)
public:
    using QObject::QObject;
    static MapScreen* create(QQmlEngine*, QJSEngine*);

    QObject* manager() const;
    /// Asks the extension for its geo-IP log; the answer reaches the store through the XPC client.
    Q_INVOKABLE void updateGeoDefaults();
};

/// The name of the environment variable that picks the position source: "nmea:<file>" replays an NMEA file
/// (tests and screenshots); unset, the platform's default source (GeoClue2 where it runs).
inline constexpr const char* kPositionSourceEnv = "TARNWICK_POSITION_SOURCE";

/// The computer's position source as the environment asks; none when the one asked for cannot be made (the
/// store then falls back to the time zone).
QGeoPositionInfoSource* makePositionSource(QObject* parent);

/// Plugs the exfiltration screen into the main window's navigation and gives the shared location store its
/// position source. Call once before the main window and the store are made.
void registerMapScreen();

} // namespace tw::app
