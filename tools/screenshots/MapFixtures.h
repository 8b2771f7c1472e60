#pragma once

// Fixture data of the exfiltration map for screenshots, screen tests and frame benchmarks: geo-IP logs as the
// extension stores them, and NMEA recordings of a position.

#include "shared/GeoClass.h"

#include <string>
#include <vector>

namespace tw::fixtures {

struct City {
    const char* name;
    const char* address;
    double latitude;
    double longitude;
};

/// Paris, Tokyo, Sydney, New York, Rio de Janeiro, Singapore, Reykjavík and Nairobi, each with an address
/// (Tokyo's an IPv6 one).
const std::vector<City>& cities();

/// One record per city.
std::vector<GeoClass> cityGeoLog();

/// `count` records at distinct coordinates spread over the inhabited latitudes, the same for the same seed.
std::vector<GeoClass> geoLog(int count, unsigned seed = 7);

/// Stores a log as the app's "geoData" (in the app container of TARNWICK_CONTAINER_ROOT).
void storeGeoLog(const std::vector<GeoClass>& records);

/// Writes an NMEA recording of one fix of a receiver at the coordinate.
bool writeNmea(const std::string& path, double latitude, double longitude);

} // namespace tw::fixtures
