/*
 * Converts degrees to the unit square and back. Latitude is clamped and longitude is clamped going
 * in but wrapped coming out, so longitude 180 projects to x = 1 and returns as -180.
 */
#include "Tarnwick/screens/map/WebMercator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tw::map {

namespace {
constexpr double kPi = std::numbers::pi;
constexpr double kDegree = kPi / 180.0;
} // namespace

double projectLatitude(double latitude) {
    // Without the clamp the tangent grows without bound towards the north pole.
    const double phi = std::clamp(latitude, -kMaxLatitude, kMaxLatitude) * kDegree;
    // At the equator the tangent is 1 and its logarithm 0, giving y = 0.5.
    return 0.5 - std::log(std::tan(kPi / 4 + phi / 2)) / (2 * kPi);
}

std::optional<UnitPoint> project(double latitude, double longitude) {
    if (!std::isfinite(latitude) || !std::isfinite(longitude)) return std::nullopt;
    const double x = (std::clamp(longitude, -180.0, 180.0) + 180.0) / 360.0;
    return UnitPoint{x, projectLatitude(latitude)};
}

double unprojectY(double y) {
    const double t = std::clamp(y, 0.0, 1.0);
    return std::atan(std::sinh(kPi * (1 - 2 * t))) / kDegree;
}

LatLon unproject(UnitPoint point) {
    const double x = point.x - std::floor(point.x);
    return {unprojectY(point.y), x * 360.0 - 180.0};
}

// Wider than the projection: latitude 88 passes and is drawn on the square's top edge.
bool isShowable(double latitude, double longitude) {
    return std::isfinite(latitude) && std::isfinite(longitude) && std::abs(latitude) <= 90.0 &&
           std::abs(longitude) <= 180.0;
}

} // namespace tw::map
