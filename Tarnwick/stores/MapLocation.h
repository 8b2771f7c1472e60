#pragma once

// One pin of the exfiltration map: a remote address's position.

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUuid>

namespace tw::app {

struct MapLocation {
    Q_GADGET
    Q_PROPERTY(QUuid id MEMBER id)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(double latitude MEMBER latitude)
    Q_PROPERTY(double longitude MEMBER longitude)

public:
    QUuid id;
    /// The label of the pin (the remote address).
    QString name;
    /// Degrees.
    double latitude = 0;
    double longitude = 0;

    bool operator==(const MapLocation&) const = default;
};

} // namespace tw::app

Q_DECLARE_METATYPE(tw::app::MapLocation)
