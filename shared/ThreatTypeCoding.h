#pragma once

// A threat type in JSON is the bare integer of its raw value (0-29), never an object or a string.

#include "shared/JsonCoding.h"
#include "shared/ThreatType.h"

namespace tw {

inline nlohmann::json threatTypeToJson(ThreatType type) { return rawValue(type); }

/// An integral number 0-29; any other number is dataCorrupted, any other JSON type a type mismatch.
Expected<ThreatType, DecodingError> threatTypeFromJson(const nlohmann::json& value);

template <>
struct JsonCoding<ThreatType> {
    static nlohmann::json encode(ThreatType type) { return threatTypeToJson(type); }
    static Expected<ThreatType, DecodingError> decode(const nlohmann::json& value) { return threatTypeFromJson(value); }
};

} // namespace tw
