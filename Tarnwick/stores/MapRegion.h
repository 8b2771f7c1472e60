#pragma once

// The part of the world a map shows: its centre and how many degrees it spans each way.

#include <QMetaType>
#include <QObject>

namespace tw::app {

struct MapRegion {
    Q_GADGET
    Q_PROPERTY(double latitude MEMBER latitude)
    Q_PROPERTY(double longitude MEMBER longitude)
    Q_PROPERTY(double latitudeDelta MEMBER latitudeDelta)
    Q_PROPERTY(double longitudeDelta MEMBER longitudeDelta)

public:
    /// Metres in one degree of latitude (and of longitude at the equator).
    static constexpr double kMetresPerDegree = 111320.0;

    /// Centre, in degrees.
    double latitude = 0;
    double longitude = 0;
    /// Spans, in degrees: north to south at most 180, east to west at most 360.
    double latitudeDelta = 0;
    double longitudeDelta = 0;

    /// The region centred on a coordinate that spans the given distances: north-south metres / 111,320
    /// degrees of latitude, east-west metres / (111,320 · cos latitude) degrees of longitude (a degree of
    /// longitude shrinks towards the poles), capped at the whole world.
    static MapRegion fromDistances(double latitude, double longitude, double northSouthMetres, double eastWestMetres);

    bool operator==(const MapRegion&) const = default;
};

} // namespace tw::app

Q_DECLARE_METATYPE(tw::app::MapRegion)
