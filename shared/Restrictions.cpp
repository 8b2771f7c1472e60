/*
 * Converts the four restriction flags to and from a JSON object. Decoding requests each flag
 * through one reader, and finish() then yields either the filled value or the error.
 */
#include "shared/Restrictions.h"

namespace tw {

nlohmann::json Restrictions::toJson() const {
    return {{"training", training}, {"geographyLock", geographyLock}, {"allowLock", allowLock}, {"denyLock", denyLock}};
}

Expected<Restrictions, DecodingError> Restrictions::fromJson(const nlohmann::json& value) {
    JsonObjectReader r(value);
    Restrictions out;
    out.training = r.required<bool>("training");
    out.geographyLock = r.required<bool>("geographyLock");
    out.allowLock = r.required<bool>("allowLock");
    out.denyLock = r.required<bool>("denyLock");
    return r.finish(std::move(out));
}

} // namespace tw
