/*
 * Turns JSON text into a map from address to location and lets a test server answer from it.
 * fromJson builds the table entry by entry, and install puts a handler on the server that uses
 * find and locationAnswer for each request. The handler owns its copy of the table, so later set
 * calls reach the server only after another install.
 */
#include "tools/testservers/GeoIpTable.h"

#include <nlohmann/json.hpp>

namespace tw::testservers {

std::string locationAnswer(const std::string& ip, const Location& l) {
    // ordered_json keeps the keys in the order given here; the plain json type would sort them by
    // name.
    nlohmann::ordered_json j = {
        {"ip", ip},
        {"country_code", l.countryCode},
        {"country_name", l.countryName},
        {"region_name", l.regionName},
        {"city", l.city},
        {"latitude", l.latitude},
        {"longitude", l.longitude},
    };
    return j.dump();
}

std::optional<Location> GeoIpTable::find(const std::string& ip) const {
    auto it = m_locations.find(ip);
    if (it == m_locations.end()) return std::nullopt;
    return it->second;
}

std::optional<GeoIpTable> GeoIpTable::fromJson(const std::string& text, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<GeoIpTable> {
        if (error) *error = why;
        return std::nullopt;
    };
    // The last argument turns parse exceptions off: malformed text yields a discarded value, which
    // the next line tests.
    nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return fail("the geo table must be a JSON object");
    GeoIpTable table;
    for (const auto& [ip, value] : root.items()) {
        if (!value.is_object()) return fail("the entry for " + ip + " must be an object");
        Location l;
        // A missing key falls back to an empty string or 0.0, so an empty object is a valid entry.
        l.countryCode = value.value("country_code", "");
        l.countryName = value.value("country_name", "");
        l.regionName = value.value("region_name", "");
        l.city = value.value("city", "");
        l.latitude = value.value("latitude", 0.0);
        l.longitude = value.value("longitude", 0.0);
        table.set(ip, std::move(l));
    }
    return table;
}

void GeoIpTable::install(HttpsTestServer& server) const {
    server.setHandler(kLocationPath, [table = *this](const RecordedRequest& r) {
        auto ip = r.param("ip");
        auto location = ip ? table.find(*ip) : std::nullopt;
        // A request without an "ip" parameter ends here as well, so *ip below has a value.
        if (!location) return Reply{404, "{\"error\":\"unknown address\"}"};
        return Reply{200, locationAnswer(*ip, *location)};
    });
}

} // namespace tw::testservers
