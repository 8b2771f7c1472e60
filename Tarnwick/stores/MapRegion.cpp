#include "Tarnwick/stores/MapRegion.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tw::app {

MapRegion MapRegion::fromDistances(double latitude, double longitude, double northSouthMetres, double eastWestMetres) {
    MapRegion region;
    region.latitude = latitude;
    region.longitude = longitude;
    region.latitudeDelta = std::min(northSouthMetres / kMetresPerDegree, 180.0);
    const double metresPerLongitudeDegree = kMetresPerDegree * std::cos(latitude * std::numbers::pi / 180.0);
    // At a pole a degree of longitude has no length: the region spans every longitude.
    region.longitudeDelta =
        metresPerLongitudeDegree > 0 ? std::min(eastWestMetres / metresPerLongitudeDegree, 360.0) : 360.0;
    return region;
}

} // namespace tw::app
