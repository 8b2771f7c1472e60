/*
 * Decoding reads the integer first, passes a read error on unchanged, then checks the range, so 30
 * gives dataCorrupted.
 */
#include "shared/ThreatTypeCoding.h"

namespace tw {

Expected<ThreatType, DecodingError> threatTypeFromJson(const nlohmann::json& value) {
    auto raw = json::readInteger(value);
    if (!raw) return unexpected(raw.error());
    if (auto type = threatTypeFromRaw(*raw)) return *type;
    return unexpected(DecodingError::dataCorrupted(std::to_string(*raw) + " is not a threat type (0-29)"));
}

} // namespace tw
