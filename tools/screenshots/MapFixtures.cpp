/*
 * Makes location records for the map, either from a fixed list of cities or at seeded random
 * places, and stores them in the app's defaults suite. Separately, it writes a position as a pair
 * of NMEA sentences to a file. Both kinds of record go through one helper, which fixes the time
 * and formats the coordinates as text.
 */
#include "tools/screenshots/MapFixtures.h"

#include "platform/defaults/DefaultsSuite.h"
#include "shared/SharedDefaults.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

namespace tw::fixtures {

namespace {

// Coordinates are kept as text with four decimals, so places closer than that become equal. The id
// is random on each call, even when the rest comes from a seed.
GeoClass record(const std::string& address, double latitude, double longitude, const std::string& city = {}) {
    char lat[32], lon[32];
    std::snprintf(lat, sizeof lat, "%.4f", latitude);
    std::snprintf(lon, sizeof lon, "%.4f", longitude);
    return GeoClass{.id = UUID::random(), .ipAddress = address, .timeStamp = 1.7e9, .til = 86400,
                    .countryCode = "", .country = "", .region = "", .city = city, .latitude = lat, .longitude = lon};
}

// "$...*hh" with the sentence's checksum.
std::string sentence(const std::string& body) {
    // The checksum is the XOR of the characters between "$" and "*", written as two hex digits:
    // for the body "AB", 0x41 and 0x42 give "*03".
    unsigned sum = 0;
    for (char c : body) sum ^= static_cast<unsigned char>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

// Gives degrees followed directly by minutes, zero-padded: 48.8566 with 2 digits becomes
// "4851.3960", and 2.3522 with 3 becomes "00221.1320". The sign is dropped, so the caller has to
// add the hemisphere letter.
std::string degreesMinutes(double value, int degreeDigits) {
    const double a = std::abs(value);
    const int degrees = int(a);
    char text[32];
    std::snprintf(text, sizeof text, "%0*d%07.4f", degreeDigits, degrees, (a - degrees) * 60);
    return text;
}

} // namespace

// The list is built on the first call and lives until the program ends, so the reference stays
// valid. The places cover all four combinations of north or south with east or west, and one
// address is a long IPv6 one.
const std::vector<City>& cities() {
    static const std::vector<City> list{
        {"Paris", "203.0.113.10", 48.8566, 2.3522},
        {"Tokyo", "2001:db8:4a7f:1c00:9e2e:77ff:fe10:abcd", 35.6895, 139.6917},
        {"Sydney", "198.51.100.23", -33.8688, 151.2093},
        {"New York", "192.0.2.44", 40.7128, -74.0060},
        {"Rio de Janeiro", "203.0.113.77", -22.9068, -43.1729},
        {"Singapore", "198.51.100.140", 1.3521, 103.8198},
        {"Reykjavik", "192.0.2.201", 64.1466, -21.9426},
        {"Nairobi", "203.0.113.250", -1.2921, 36.8219},
    };
    return list;
}

std::vector<GeoClass> cityGeoLog() {
    std::vector<GeoClass> log;
    for (const City& c : cities()) log.push_back(record(c.address, c.latitude, c.longitude, c.name));
    return log;
}

// Places and addresses repeat for the same seed as long as the order of the draws is kept. The
// records have no city name.
std::vector<GeoClass> geoLog(int count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> latitude(-55, 70), longitude(-180, 180);
    std::uniform_int_distribution<int> octet(1, 254);
    std::vector<GeoClass> log;
    log.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        // Four decimals at distinct places: a step of 1e-3 degrees in longitude per record keeps them apart.
        const double lon = std::clamp(longitude(random) + (i % 1000) * 1e-3, -180.0, 180.0);
        char address[32];
        std::snprintf(address, sizeof address, "%d.%d.%d.%d", octet(random), octet(random), octet(random), octet(random));
        log.push_back(record(address, latitude(random), lon));
    }
    return log;
}

// Replaces the stored log as a whole under the key "geoData", in the same app suite that
// storeAppEventLog writes to.
void storeGeoLog(const std::vector<GeoClass>& records) {
    const std::string group = SharedDefaults::groupName("com.tarnwick.macos.agent");
    auto suite = platform::DefaultsSuite::open(group, group, platform::ContainerRole::app);
    suite->set("geoData", encodeList(records));
}

// An existing file is overwritten. Latitude takes two degree digits and longitude three, as NMEA
// requires, and zero counts as north or east. If the file cannot be opened, the writes do nothing
// and the result is false.
bool writeNmea(const std::string& path, double latitude, double longitude) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string lat = degreesMinutes(latitude, 2) + (latitude < 0 ? ",S" : ",N");
    const std::string lon = degreesMinutes(longitude, 3) + (longitude < 0 ? ",W" : ",E");
    const std::string time = "120000.00";
    // Both sentences carry the same time and position, so a reader that uses either kind gets the
    // same place.
    out << sentence("GPGGA," + time + "," + lat + "," + lon + ",1,08,0.9,35.0,M,47.0,M,,");
    out << sentence("GPRMC," + time + ",A," + lat + "," + lon + ",0.0,0.0,131226,,,A");
    return bool(out);
}

} // namespace tw::fixtures
