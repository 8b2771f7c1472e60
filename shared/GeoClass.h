#pragma once

// One geo-located remote address as the extension logs it ("geoData") and the app's map shows it.
//
// Equality and hashing go by latitude and longitude only: two records for different addresses at the same
// coordinates are equal, so a set holds one record per map position.

#include "shared/JsonCoding.h"
#include "shared/UUID.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tw {

struct GeoClass {
    UUID id;
    std::string ipAddress;
    double timeStamp = 0; // time of the lookup, seconds since 1970
    std::int64_t til = 0; // seconds the answer stays good
    std::string countryCode;
    std::string country;
    std::string region;
    std::string city;
    std::string latitude;  // a decimal number as text
    std::string longitude; // a decimal number as text

    /// The fields and their JSON keys; all ten are required.
    template <typename Self, typename Coder> static void codeFields(Self& self, Coder& c) {
        c("id", self.id);
        c("ipAddress", self.ipAddress);
        c("timeStamp", self.timeStamp);
        c("til", self.til);
        c("countryCode", self.countryCode);
        c("country", self.country);
        c("region", self.region);
        c("city", self.city);
        c("latitude", self.latitude);
        c("longitude", self.longitude);
    }

    nlohmann::json toJson() const { return fieldsToJson(*this); }
    static Expected<GeoClass, DecodingError> fromJson(const nlohmann::json& value) {
        return fieldsFromJson<GeoClass>(value);
    }
    std::string encode() const { return encodeJson(*this); }
    static Expected<GeoClass, DecodingError> decode(std::string_view text) { return decodeJson<GeoClass>(text); }

    bool operator==(const GeoClass& other) const { return latitude == other.latitude && longitude == other.longitude; }
};

} // namespace tw

template <> struct std::hash<tw::GeoClass> {
    std::size_t operator()(const tw::GeoClass& g) const noexcept {
        std::size_t h = std::hash<std::string>{}(g.latitude);
        return h ^ (std::hash<std::string>{}(g.longitude) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
    }
};
