#pragma once

// The geo-IP service's side of "/location.php?ip=<address>&fmt=json": a table of known addresses and the
// JSON answer for each. Unknown addresses get 404.

#include "tools/testservers/HttpsTestServer.h"

#include <map>
#include <optional>
#include <string>

namespace tw::testservers {

struct Location {
    std::string countryCode;
    std::string countryName;
    std::string regionName;
    std::string city;
    double latitude = 0;
    double longitude = 0;
};

/// The service's JSON answer for an address: "ip", "country_code", "country_name", "region_name", "city",
/// "latitude", "longitude".
std::string locationAnswer(const std::string& ip, const Location& location);

class GeoIpTable {
public:
    void set(const std::string& ip, Location location) { m_locations[ip] = std::move(location); }
    std::optional<Location> find(const std::string& ip) const;
    /// Reads {"<address>": {"country_code": .., "country_name": .., "region_name": .., "city": ..,
    /// "latitude": .., "longitude": ..}, ...}. Nothing when the text is not such an object.
    static std::optional<GeoIpTable> fromJson(const std::string& text, std::string* error = nullptr);

    /// Answers "/location.php" on the server from this table (a copy is taken).
    void install(HttpsTestServer& server) const;

private:
    std::map<std::string, Location> m_locations;
};

/// The path of the geo-IP service's endpoint.
inline constexpr const char* kLocationPath = "/location.php";

} // namespace tw::testservers
