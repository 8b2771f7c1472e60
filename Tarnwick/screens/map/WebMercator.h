#pragma once

// Web Mercator in unit coordinates: the whole world is the square [0, 1] x [0, 1], x growing east from the
// antimeridian, y growing south from the top edge at 85.0511° north (where the square closes). Everything the
// map draws, and world.bin itself, lives in these coordinates; a view is a scale and a centre over them.

#include <optional>

namespace tw::map {

/// The latitude at which the projection's square ends, north and south.
inline constexpr double kMaxLatitude = 85.05112877980659;

struct UnitPoint {
    double x = 0;
    double y = 0;
};

struct LatLon {
    double latitude = 0;
    double longitude = 0;
};

/// The unit point of a coordinate in degrees: latitude clamped to ±kMaxLatitude, longitude to ±180. Nothing for a
/// NaN or infinite value.
std::optional<UnitPoint> project(double latitude, double longitude);
/// The unit y of a latitude (clamped to ±kMaxLatitude).
double projectLatitude(double latitude);
/// The coordinate of a unit point: y clamped to [0, 1], x taken round the world (longitude in [-180, 180)).
LatLon unproject(UnitPoint point);
/// The latitude of a unit y (clamped to [0, 1]).
double unprojectY(double y);

/// Whether a coordinate can be shown at all: both finite, latitude within ±90, longitude within ±180.
bool isShowable(double latitude, double longitude);

} // namespace tw::map
