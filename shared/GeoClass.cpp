/*
 * Converts a geo-located address record to a JSON object and back, using the same ten keys in both
 * directions, so a key changed on one side must change on the other. Reading goes through one
 * JsonObjectReader, whose finish call yields the result and therefore comes after all the required
 * calls.
 */
#include "shared/GeoClass.h"

namespace tw {

nlohmann::json GeoClass::toJson() const {
    return {{"id", toJsonValue(id)},    {"ipAddress", ipAddress}, {"timeStamp", timeStamp},
            {"til", til},               {"countryCode", countryCode}, {"country", country},
            {"region", region},         {"city", city},           {"latitude", latitude},
            {"longitude", longitude}};
}

Expected<GeoClass, DecodingError> GeoClass::fromJson(const nlohmann::json& value) {
    JsonObjectReader r(value);
    GeoClass out;
    out.id = r.required<UUID>("id");
    out.ipAddress = r.required<std::string>("ipAddress");
    out.timeStamp = r.required<double>("timeStamp");
    out.til = r.required<std::int64_t>("til");
    out.countryCode = r.required<std::string>("countryCode");
    out.country = r.required<std::string>("country");
    out.region = r.required<std::string>("region");
    out.city = r.required<std::string>("city");
    // Coordinates stay text because equality and hashing compare the strings: "1.0" and "1" are
    // different positions.
    out.latitude = r.required<std::string>("latitude");
    out.longitude = r.required<std::string>("longitude");
    return r.finish(std::move(out));
}

} // namespace tw
